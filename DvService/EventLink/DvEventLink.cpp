// The MDM event listener on the listener core: admission by the permitted list, one thread per
// request, authentication, the device event and the replies.
#include "DvService/EventLink/DvEventLink.h"

#include "DvService/EventLink/EventRequest.h"
#include "DvService/Service/DvConfig.h"
#include "DvService/Service/DvGlobals.h"
#include "DvService/Service/DvService.h"
#include "DvService/Service/DvSockets.h"
#include "common/runtime/KaLog.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <new>

namespace {

// Logged for each request answered with status 3: a head that filled the buffer without ending, a
// malformed request, or a method other than GET and POST.
const char kNotUnderstood[] = "Unable to understand this request, sending 400-Bad request response\r\n";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Connection record

EventConnection* EventConnection::CreateInstance()
{
    return new (std::nothrow) EventConnection();
}

EventConnection::~EventConnection()
{
    // The descriptor is closed here, when the record is freed; the connection thread only shuts
    // down its write side.
    if (m_sock >= 0) {
        close(m_sock);
        m_sock = -1;
    }
    m_thread.reset();
}

// ---------------------------------------------------------------------------------------------
// Life cycle

CDvEventLink::CDvEventLink() : CTlsLink("DvEventLink", "MDMEvent thread", "MDMEvent listening thread")
{
    // Passes the limit of 100 concurrent connections to the listener core.
    m_maxConnections = kMaxConnections;
}

CDvEventLink* CDvEventLink::CreateInstance()
{
    CDvEventLink* link = new (std::nothrow) CDvEventLink();
    if (link != nullptr)
        srand(static_cast<unsigned>(time(nullptr)));
    return link;
}

CDvEventLink::~CDvEventLink()
{
    Cleanup();
}

int CDvEventLink::Init()
{
    m_state = STATE_INIT;
    // Init only records the state; the listener core's InitCore does the work and its result is
    // returned.
    return InitCore();
}

int CDvEventLink::Start()
{
    KA_LOG_DEBUG("Entering the event link start\r\n");
    // SIGPIPE is ignored for the whole process, so a send to a peer that has closed returns an
    // error instead of raising the signal; the sends also pass MSG_NOSIGNAL.
    signal(SIGPIPE, SIG_IGN);
    // Port order: the test override, then the configured event port, then kMdmDefaultEventPort
    // when both are empty.
    std::string port = m_portOverride;
    if (g_pCfg != nullptr) {
        const kestrin::CConfigMdmSetup& mdm = g_pCfg->m_mdmSetup;
        m_user = mdm.m_strEvtUserName;
        m_password = mdm.m_strEvtPassword;
        m_permitted = mdm.m_permittedIps;
        if (port.empty())
            port = mdm.m_strEvtPort;
    }
    if (port.empty())
        port = kestrin::kMdmDefaultEventPort;
    // The listener still starts; the empty values are passed to CheckEventAuthorization for each
    // request.
    if (m_user.empty() || m_password.empty())
        KA_LOG_ERROR("The event notification user name or password is not configured: every event notification "
                     "is refused\r\n");
    KA_LOG_INFO("Setting up event socket listening on port %s\r\n", port.c_str());
    if (OpenListeners(port) != 0)
        return -1;
    // Both events are taken before StartListening, so every wait in ReadEventRequest and
    // WriteEventResponse includes the service-wide stop event from the first connection on.
    m_evStopAll = g_evStop;
    m_smDone = g_smMDMEventStop;
    if (StartListening() != 0)
        return -1;
    KA_LOG_DEBUG("MDMEvent listening thread created\r\n");
    m_state = STATE_STARTED;
    return 0;
}

int CDvEventLink::Stop()
{
    // STATE_STOPPED is set only when StopListening reports the thread ended; a timeout leaves
    // STATE_STOPPING while Stop still returns 0.
    m_state = STATE_STOPPING;
    if (StopListening()) {
        KA_LOG_INFO("MDMEvent listening thread stops.\r\n");
        m_state = STATE_STOPPED;
    } else {
        KA_LOG_ERROR("MDMEvent listening thread stops timeout!\r\n");
    }
    return 0;
}

void CDvEventLink::Cleanup()
{
    // Returning on STATE_CREATED makes a second Cleanup, such as the destructor's after an
    // explicit one, do nothing.
    if (m_state == STATE_CREATED)
        return;
    CleanupCore();
    // The password bytes are overwritten with zeros before the state returns to CREATED.
    std::fill(m_password.begin(), m_password.end(), '\0');
    m_state = STATE_CREATED;
}

int CDvEventLink::OpenListener(int family, const std::string& port, int* sock)
{
    // The event slot given to the setup call is not kept by this listener.
    int event = -1;
    return ServiceSetupListeningSocket(family, port.c_str(), sock, &event);
}

// ---------------------------------------------------------------------------------------------
// Listening thread

bool CDvEventLink::AdmitPeer(const sockaddr_storage&, const std::string& display)
{
    const std::string address = display.substr(0, display.find(" : "));
    KA_LOG_INFO("Connection received for event notification from address : %s\r\n", address.c_str());
    // An empty list admits any address; otherwise a match must be exact string equality, with no
    // prefixes or ranges.
    if (m_permitted.empty()) {
        KA_LOG_INFO("Allow the address %s to connect, no permitted IP list configured\r\n", address.c_str());
        return true;
    }
    if (std::find(m_permitted.begin(), m_permitted.end(), address) != m_permitted.end()) {
        KA_LOG_DEBUG("Found the address %s in the permitted ip list for event notifications\r\n", address.c_str());
        return true;
    }
    KA_LOG_ERROR("The address %s is not in the permitted ip list for event notifications\r\n", address.c_str());
    return false;
}

TlsLinkConnection* CDvEventLink::MakeConnection()
{
    EventConnection* t = EventConnection::CreateInstance();
    if (!KA_CHECK(t))
        return nullptr;
    t->m_link = this;
    // A record whose queue cannot be set up is deleted here, before the core ever holds it.
    if (t->InitQueue() != 0) {
        KA_LOG_ERROR("Thread info init error!!!!\r\n");
        delete t;
        return nullptr;
    }
    return t;
}

void CDvEventLink::RunConnection(TlsLinkConnection* t)
{
    MDMEventThread(static_cast<EventConnection*>(t));
}

void CDvEventLink::HandServerItem(const LinkQueueItem& item)
{
    // Nothing posts to the listener's server queue.
    KA_LOG_DEBUG("MDMEvent listening thread receive queue error %d\r\n", static_cast<int>(item.m_type));
}

void CDvEventLink::FreeConnection(TlsLinkConnection* t)
{
    delete static_cast<EventConnection*>(t);
}

// ---------------------------------------------------------------------------------------------
// Connection thread

int CDvEventLink::ReadEventRequest(EventConnection* t, bool headOnly)
{
    // One deadline covers the whole read rather than each recv, so a peer sending a byte at a time
    // is still cut off after m_readDeadlineMs.
    const uint64_t deadline = kestrin::GetTickCount64() + m_readDeadlineMs;
    for (;;) {
        // The whole buffer is reparsed on each pass. Reading stops once the head is complete and
        // either only the head was asked for, the body is complete, or the request is malformed.
        const EventRequest r = ParseEventRequest(t->m_request);
        if (r.headComplete && (headOnly || r.complete || r.malformed))
            break;
        // A full buffer ends reading even for an incomplete request; the callers treat size ==
        // kMaxRequest as a case of its own.
        if (t->m_request.size() >= EventConnection::kMaxRequest)
            break;
        const uint64_t now = kestrin::GetTickCount64();
        if (now >= deadline) {
            KA_LOG_DEBUG("MDM Event thread %d request not complete within %u ms\r\n", t->m_slot, m_readDeadlineMs);
            break;
        }
        kestrin::FdWaitable readable(t->m_sock, POLLIN);
        // Wait slots: 0 the service stop, 1 this connection's stop, 2 the readable socket. Any
        // result other than a timeout or slot 2 is treated as a stop.
        const uint32_t w = kestrin::WaitForMultiple({m_evStopAll, t->evStop.get(), &readable},
                                                    static_cast<uint32_t>(deadline - now));
        // A timeout returns to the top of the loop, where the deadline check ends the read.
        if (w == kestrin::WAIT_TIMEOUT)
            continue;
        if (w != kestrin::WAIT_OBJECT_0 + 2)
            return -1;  // stopping
        char buf[EventConnection::kMaxRequest];
        // room keeps m_request from growing past kMaxRequest; e.g. with 1,000 bytes held, at most
        // kMaxRequest - 1,000 more are read.
        const size_t room = EventConnection::kMaxRequest - t->m_request.size();
        const ssize_t got = recv(t->m_sock, buf, room, MSG_DONTWAIT);
        // MSG_DONTWAIT turns a wake-up with nothing to read into EAGAIN instead of a block, and
        // the loop waits again.
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        if (got < 0) {
            KA_LOG_ERROR("MDM Event thread %d  read error: %d!\r\n", t->m_slot, errno);
            return -1;
        }
        if (got == 0)
            break;  // the peer closed: what arrived is all there is
        t->m_request.append(buf, static_cast<size_t>(got));
    }
    // The log gets the text of RedactEventRequest, not the raw bytes.
    if (!t->m_request.empty())
        KA_LOG_DEBUG("Printing out data read from connection : %s\r\n", RedactEventRequest(t->m_request).c_str());
    // The bytes held are returned even after a timeout or a close, so a partial head gives a
    // positive count. -1 comes only from a stop or a read error.
    return static_cast<int>(t->m_request.size());
}

int CDvEventLink::WriteEventResponse(EventConnection* t, int status)
{
    const std::string reply = EventResponse(status);
    KA_LOG_DEBUG("WRiting response back to the status : %d\r\n", status);
    KA_LOG_DEBUG("Sending response length to the socket %d\r\n", static_cast<int>(reply.size()));
    size_t sent = 0;
    // The send deadline has the read deadline's length and starts at the first send.
    const uint64_t deadline = kestrin::GetTickCount64() + m_readDeadlineMs;
    while (sent < reply.size()) {
        const ssize_t n = send(t->m_sock, reply.data() + sent, reply.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        // send may take part of the reply; sent is the offset where the next pass resumes.
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        const uint64_t now = kestrin::GetTickCount64();
        // A hard error or an expired deadline fails at once; EAGAIN, EWOULDBLOCK and EINTR wait
        // for the socket to become writable.
        if ((n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) || now >= deadline)
            return -1;
        kestrin::FdWaitable writable(t->m_sock, POLLOUT);
        // A result below WAIT_OBJECT_0 + 2 is one of the two stop events and fails the write.
        if (kestrin::WaitForMultiple({m_evStopAll, t->evStop.get(), &writable}, static_cast<uint32_t>(deadline - now)) <
            kestrin::WAIT_OBJECT_0 + 2)
            return -1;
    }
    return 0;
}

int CDvEventLink::HandleDeviceEvent(EventConnection* t)
{
    // The body is located with a fresh parse of the buffer, so its offsets match the bytes now
    // held.
    const std::string body = EventRequestBody(t->m_request, ParseEventRequest(t->m_request));
    std::string udid;
    // Each failure case answers 3; only Found goes on.
    switch (ExtractEventUdid(body, &udid)) {
    case EventUdid::NoStart:
        KA_LOG_ERROR("Unable to get the device UDID from the event log\r\n");
        return 3;
    case EventUdid::NoEnd:
        KA_LOG_ERROR("Unable to get the device UDID (end tag) from the event log\r\n");
        return 3;
    case EventUdid::Invalid:
        KA_LOG_ERROR("Incorrect device UDID from the event log\r\n");
        return 3;
    case EventUdid::Found:
        break;
    }
    // InvalidateDevice returns false for a udid the map does not hold. Such a request gets status
    // 1, and nothing reaches the refresh callback.
    KA_LOG_DEBUG("Event notification trigger received for device : %s\r\n", udid.c_str());
    // Only a device the map holds is touched: a flood of made-up ids neither fills nor evicts.
    if (g_pDvService == nullptr || !g_pDvService->m_devicesMap.InvalidateDevice(udid)) {
        KA_LOG_INFO("Event notification for unknown device %s ignored\r\n", udid.c_str());
        return 1;
    }
    // The callback is loaded once into a local, so a concurrent store cannot change it between the
    // test and the call. With none set, the cleared digest alone leads to a refresh at the next
    // listing.
    if (DeviceEventFn refresh = m_onDeviceEvent.load()) {
        // A refused refresh answers 4, although the device's digest is already cleared.
        if (refresh(udid) != 0) {
            KA_LOG_ERROR("Failed to add job for fetching mdm info for event notification thread : %d\r\n", t->m_slot);
            return 4;
        }
    }
    return 1;
}

void CDvEventLink::MDMEventThread(EventConnection* t)
{
    // reply stays -1 when nothing is to be sent: no bytes held, a stop, or a head that did not
    // arrive in time.
    int reply = -1;
    // The head first: a sender that expects "100 continue" sends its body only after it.
    if (ReadEventRequest(t, true) > 0) {
        const std::string shown = RedactEventRequest(t->m_request);
        KA_LOG_DEBUG("Received message from thread %d : %s\r\n", t->m_slot, shown.c_str());
        EventRequest r = ParseEventRequest(t->m_request);
        std::string received;
        // An incomplete head is never checked. The NoHeader value it gets is never used, because
        // the next two branches take that case first.
        const EventAuth auth = r.headComplete ? CheckEventAuthorization(t->m_request, m_user, m_password, &received)
                                              : EventAuth::NoHeader;
        // Room left in the buffer means time ran out or the peer closed, so no reply is sent. A
        // head that filled the whole buffer is answered 3 instead.
        if (!r.headComplete && t->m_request.size() < EventConnection::kMaxRequest) {
            // The head did not arrive in time: no answer, as for a request that never came.
        } else if (!r.headComplete) {
            KA_LOG_DEBUG("%s", kNotUnderstood);
            reply = 3;
        } else if (auth != EventAuth::Accepted) {
            switch (auth) {
            case EventAuth::NoHeader:
                KA_LOG_ERROR("Payload received without authorization header : %s\r\n", shown.c_str());
                break;
            case EventAuth::NotConfigured:
                KA_LOG_ERROR("Event notification refused: no event notification user name or password is "
                             "configured\r\n");
                break;
            case EventAuth::BadUser:
                KA_LOG_ERROR("Incorrect username in the event notification received : %s,%s\r\n", received.c_str(),
                             m_user.c_str());
                break;
            case EventAuth::BadPassword:
                KA_LOG_ERROR("Incorrect password in the event notification received\r\n");
                break;
            default:
                KA_LOG_ERROR("Event notification with an unreadable authorization header\r\n");
                break;
            }
            KA_LOG_ERROR("Event notification could not be authenticated\r\n");
            reply = 2;
        } else if (r.malformed) {
            KA_LOG_DEBUG("%s", kNotUnderstood);
            reply = 3;
        } else if (r.method == "GET") {
            KA_LOG_INFO("Event notification authenticated\r\n");
            KA_LOG_DEBUG("This is a get request for keep alive\r\n");
            reply = 1;
        } else if (r.method == "POST") {
            KA_LOG_INFO("Event notification authenticated\r\n");
            KA_LOG_DEBUG("The event notification has been authenticated : %s\r\n", shown.c_str());
            bool haveBody = r.complete;
            if (!haveBody && t->m_request.size() < EventConnection::kMaxRequest) {
                bool readOn = true;
                // The interim answer (status 0) goes out only when the sender asked for it and not
                // one body byte has arrived yet.
                if (r.expectContinue && t->m_request.size() == r.bodyOffset) {
                    // The sender waits for the interim answer before it sends the body.
                    readOn = WriteEventResponse(t, 0) == 0;
                    if (readOn)
                        KA_LOG_DEBUG("Written response 100 continue back, waiting for response\r\n");
                }
                if (readOn) {
                    ReadEventRequest(t, false);
                    KA_LOG_DEBUG("Checking response from event notification\r\n");
                    // The buffer is reparsed so that complete and malformed reflect the bytes read
                    // since the head.
                    r = ParseEventRequest(t->m_request);
                }
            }
            // A body cut by the buffer's size is read as far as it goes.
            haveBody = r.complete || t->m_request.size() >= EventConnection::kMaxRequest;
            if (r.malformed) {
                KA_LOG_DEBUG("%s", kNotUnderstood);
                reply = 3;
            } else if (!haveBody) {
                KA_LOG_DEBUG("Received more message failed\r\n");
            } else {
                reply = HandleDeviceEvent(t);
            }
        } else {
            KA_LOG_DEBUG("%s", kNotUnderstood);
            reply = 3;
        }
    }
    // A reply of -1 means silence; a final reply that fails to send is only left unlogged.
    if (reply >= 0 && WriteEventResponse(t, reply) == 0)
        KA_LOG_DEBUG("Sending response to the socket %s\r\n", t->DisplayName().c_str());
    // The socket is closed when the listening thread frees the record.
    shutdown(t->m_sock, SHUT_WR);
    // The write side was shut down just above so the peer sees where the reply ends.
    // ConnectionDone is the last use of t in this thread.
    ConnectionDone(t);
}
