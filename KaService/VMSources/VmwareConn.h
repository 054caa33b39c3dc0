#pragma once
// The vSphere session of one VM information source: SOAP 1.1 over HTTPS to "/sdk" (gSOAP),
// the connect sequence (service content, server-kind check, login, container view, property
// filter), the update request, and the log-out. Each reply's data is copied into our own
// records and the toolkit's memory released after every call, so a session's memory does not
// grow with its age.
//
// A connection record is used only by its source's job, one call at a time.
#include "KaService/VMSources/VmUpdateSet.h"
#include "common/runtime/qrv_alloc.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

struct qrv_vm_info_source;
struct VmSoapSession;

constexpr uint32_t QRV_VMWARE_CONNECT_TIMEOUT = 60;  // seconds
constexpr uint32_t QRV_VMWARE_IO_TIMEOUT = 60;       // seconds a send or a reply may stall
constexpr int QRV_VMWARE_MAX_OBJECT_UPDATES = 500;
// Replies one update request reads while the server says its set is truncated: with 500
// objects a reply, far beyond the monitored-machine limit.
constexpr uint32_t QRV_VMWARE_MAX_UPDATE_PIECES = 400;
// Bytes the replies of one update request may take together: the monitored-machine limit
// (40,000) at 4 KiB a machine, and a quarter more for their hosts, folders, clusters and pools.
constexpr uint64_t QRV_VMWARE_SET_BYTE_BUDGET = 40000ull * 5 * 1024;
// Seconds one update request may take with all its pieces.
constexpr uint32_t QRV_VMWARE_SET_DEADLINE = 600;
// The cookie jar: at most this many cookies, each (name, value and attributes) at most this
// many bytes; the minimums RFC 6265 asks clients to support, ample for a vSphere session.
constexpr size_t QRV_VMWARE_MAX_COOKIES = 50;
constexpr size_t QRV_VMWARE_MAX_COOKIE_BYTES = 4096;
constexpr const char* QRV_VMWARE_SOAP_ACTION = "urn:vim25/5.0";

// A managed-object reference copied out of a reply.
struct qrv_vmware_moref {
    std::string m_value;
    std::string m_type;
};

struct qrv_vmware_conn {
    qrv_alloc_stats* m_alloc = nullptr;
    uint32_t m_connected = 0;
    std::string m_endpoint;
    // The version of the last update set, kept whole; empty asks the server for every object.
    std::string m_version;
    // The update set of the last successful request; null when the server had no changes.
    std::unique_ptr<qrv_vm_update_set> m_lastUpdate;
    // What the session uses of the service content, and the container view.
    qrv_vmware_moref m_rootFolder;
    qrv_vmware_moref m_propertyCollector;
    qrv_vmware_moref m_viewManager;
    qrv_vmware_moref m_sessionManager;
    qrv_vmware_moref m_view;
    // The session's property filter, and whether an update request has been answered on it: a
    // filter that has answered the empty version need not send the inventory again, so a full
    // resync on it first replaces it by a new one.
    qrv_vmware_moref m_filter;
    uint32_t m_filterAnswered = 0;
    std::string m_aboutName;
    std::string m_aboutVersion;
    // Set when the last update request failed with a fault saying the session is gone.
    uint32_t m_notAuthenticated = 0;
    // Set when the last update request failed in a way the session cannot recover from (a set
    // over its budget or deadline, a filter that could not be replaced): it is built again.
    uint32_t m_rebuild = 0;
    // Bounds of one update request with all its pieces; tests shorten them.
    uint64_t m_setByteBudget = QRV_VMWARE_SET_BYTE_BUDGET;
    uint32_t m_setDeadline = QRV_VMWARE_SET_DEADLINE;
    // Bytes of the replies (as decoded) since the current update request began, and the
    // request's deadline (steady-clock milliseconds; 0 while no update request runs). A reply
    // past either is cut off.
    uint64_t m_setBytes = 0;
    int64_t m_setDeadlineMs = 0;
    // Time-outs (seconds); tests shorten them.
    uint32_t m_connectTimeout = QRV_VMWARE_CONNECT_TIMEOUT;
    uint32_t m_ioTimeout = QRV_VMWARE_IO_TIMEOUT;
    // The toolkit context and the session cookie; null while not connected.
    VmSoapSession* m_soap = nullptr;
    // The socket of the session's connection while it is open, so that a stop can cut a call
    // short from another thread; m_abortLock guards it and the toolkit's closing of it.
    std::mutex m_abortLock;
    int m_fd = -1;
    std::atomic<bool> m_aborted{false};
};

qrv_vmware_conn* qrv_vmware_conn_construct(qrv_alloc_stats* stats);
// Frees the record (and a context left open) without logging out.
void qrv_vmware_conn_destruct(qrv_vmware_conn* conn);

// The endpoint URL of an address and port: "https://<address>/sdk" for port 443, else with
// ":<port>"; an IPv6 address in brackets.
std::string qrv_vmware_conn_endpoint(const char* address, int32_t port);

// Cuts the call in progress short (its socket is shut down) and every later one: the stop of
// the service. Any thread.
void qrv_vmware_conn_abort(qrv_vmware_conn* conn);

// Bounds every later call of an open session (connect, send, reply) to the given seconds.
void qrv_vmware_conn_set_timeouts(qrv_vmware_conn* conn, uint32_t seconds);

// Connects the source (the status text tells a failure); sets its version text. 0 or -1.
int qrv_vm_info_source_init_conn(qrv_vm_info_source* source);
int qrv_vmware_conn_connect(qrv_vm_info_source* source);
int qrv_vmware_conn_init_params(qrv_vm_info_source* source);
int qrv_vmware_conn_get_service_content(qrv_vm_info_source* source);
int qrv_vmware_conn_login(qrv_vm_info_source* source);
int qrv_vmware_conn_create_view(qrv_vm_info_source* source);
int qrv_vmware_conn_create_filter(qrv_vm_info_source* source);
int qrv_vmware_conn_logout(qrv_vm_info_source* source);
// One update request: WaitForUpdatesEx, repeated at once while the server marks its set
// truncated, the pieces joined into one set. On success the version and the last update set
// are replaced (a reply without an update set keeps the version and leaves no set); a failure
// after the first piece clears the version, so the next request asks for everything. A request
// from the empty version on a filter that has already answered replaces the filter first
// (DestroyPropertyFilter, CreateFilter), so the server sends the whole inventory again. A set
// past its byte budget or deadline fails and marks the session for a rebuild. 0 or -1.
int qrv_vm_info_source_get_updates(qrv_vm_info_source* source);
// Logs out and closes the session. 0 or -1.
int qrv_vm_info_source_fini_conn(qrv_vm_info_source* source);

// Reads one HTTP reply to WaitForUpdatesEx (headers and SOAP envelope) into an update set, as
// the session does with what the server sends; *out is null for a reply without an update set.
// 0, or -1 when the reply is not one.
int qrv_vmware_read_updates_reply(const std::string& reply, std::unique_ptr<qrv_vm_update_set>& out);
