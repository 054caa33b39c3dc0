#include "common/platform/Utf8.h"
#include "common/platform/EventLog.h"

#include "common/platform/LastError.h"
#include "common/platform/Paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

namespace kestrin {

namespace {

constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ull;  // 1970-01-01 as FILETIME
constexpr uint64_t kFileTimePerSecond = 10000000ull;
constexpr size_t kMaxServerName = 255;

// ---- exported XML ---------------------------------------------------------------------------

// Decodes the five predefined entities and numeric character references of element text.
std::string DecodeText(const char* p, const char* end)
{
    std::string out;
    out.reserve(static_cast<size_t>(end - p));
    while (p < end) {
        if (*p != '&') {
            out += *p++;
            continue;
        }
        const char* semi = static_cast<const char*>(memchr(p, ';', static_cast<size_t>(end - p)));
        if (semi == nullptr || semi - p > 10) {
            out += *p++;
            continue;
        }
        std::string ent(p + 1, semi);
        if (ent == "lt")
            out += '<';
        else if (ent == "gt")
            out += '>';
        else if (ent == "amp")
            out += '&';
        else if (ent == "quot")
            out += '"';
        else if (ent == "apos")
            out += '\'';
        else if (ent.size() > 1 && ent[0] == '#') {
            unsigned long cp = ent[1] == 'x' ? strtoul(ent.c_str() + 2, nullptr, 16)
                                             : strtoul(ent.c_str() + 1, nullptr, 10);
            if (cp == 0 || cp > 0x10FFFF) {
                out.append(p, semi + 1);
            } else {
                AppendUtf8(out, static_cast<uint32_t>(cp));
            }
        } else {
            out.append(p, semi + 1);
        }
        p = semi + 1;
    }
    return out;
}

const char* Find(const char* p, const char* end, const char* pat)
{
    size_t n = strlen(pat);
    if (static_cast<size_t>(end - p) < n)
        return nullptr;
    const char* r = std::search(p, end, pat, pat + n);
    return r == end ? nullptr : r;
}

// The start of the next tag "<name" whose name ends right after (blank, ">" or "/").
const char* FindTag(const char* p, const char* end, const char* name)
{
    size_t n = strlen(name);
    while ((p = Find(p, end, name)) != nullptr) {
        const char* after = p + n;
        if (after < end && (*after == '>' || *after == '/' || isspace(static_cast<unsigned char>(*after))))
            return p;
        p = after;
    }
    return nullptr;
}

// The text of the first element <name ...>text</name> within [p, end); false when absent.
bool ElementText(const char* p, const char* end, const char* open, const char* close, std::string& out)
{
    const char* s = FindTag(p, end, open);
    if (s == nullptr)
        return false;
    const char* gt = static_cast<const char*>(memchr(s, '>', static_cast<size_t>(end - s)));
    if (gt == nullptr)
        return false;
    if (gt[-1] == '/') {
        out.clear();
        return true;
    }
    const char* e = Find(gt + 1, end, close);
    if (e == nullptr)
        return false;
    out = DecodeText(gt + 1, e);
    return true;
}

// The value of attribute `name` within the tag [tag, tagEnd).
bool AttrValue(const char* tag, const char* tagEnd, const char* name, std::string& out)
{
    size_t n = strlen(name);
    for (const char* p = tag; (p = Find(p, tagEnd, name)) != nullptr; p += n) {
        if (!isspace(static_cast<unsigned char>(p[-1])))
            continue;
        const char* q = p + n;
        while (q < tagEnd && isspace(static_cast<unsigned char>(*q)))
            ++q;
        if (q >= tagEnd || *q != '=')
            continue;
        ++q;
        while (q < tagEnd && isspace(static_cast<unsigned char>(*q)))
            ++q;
        if (q >= tagEnd || (*q != '\'' && *q != '"'))
            continue;
        const char* e = static_cast<const char*>(memchr(q + 1, *q, static_cast<size_t>(tagEnd - q - 1)));
        if (e == nullptr)
            return false;
        out = DecodeText(q + 1, e);
        return true;
    }
    return false;
}

bool ParseUnsigned(const std::string& text, uint64_t& out)
{
    const char* s = text.c_str();
    while (isspace(static_cast<unsigned char>(*s)))
        ++s;
    if (!isdigit(static_cast<unsigned char>(*s)))
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(s, &end, 0);
    if (errno != 0)
        return false;
    while (isspace(static_cast<unsigned char>(*end)))
        ++end;
    if (*end != '\0')
        return false;
    out = v;
    return true;
}

// "2024-05-01T10:00:00.1234567Z" to FILETIME; false when the text is no such time.
bool ParseSystemTime(const std::string& text, uint64_t& out)
{
    int y, mo, d, h, mi, s, n = 0;
    if (sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &n) != 6 || n == 0)
        return false;
    if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60)
        return false;
    struct tm tmv {};
    tmv.tm_year = y - 1900;
    tmv.tm_mon = mo - 1;
    tmv.tm_mday = d;
    tmv.tm_hour = h;
    tmv.tm_min = mi;
    tmv.tm_sec = s;
    time_t secs = timegm(&tmv);
    if (secs < 0)
        return false;
    uint64_t frac = 0;
    const char* p = text.c_str() + n;
    if (*p == '.') {
        ++p;
        int digits = 0;
        while (isdigit(static_cast<unsigned char>(*p))) {
            if (digits < 7) {
                frac = frac * 10 + static_cast<uint64_t>(*p - '0');
                ++digits;
            }
            ++p;
        }
        while (digits++ < 7)
            frac *= 10;
    }
    out = kFileTimeUnixEpoch + static_cast<uint64_t>(secs) * kFileTimePerSecond + frac;
    return true;
}

// One <Event> element; false when it lacks a record id or an event id.
bool ParseEvent(const char* p, const char* end, EventRecord& ev)
{
    std::string text;
    uint64_t v = 0;
    if (!ElementText(p, end, "<EventID", "</EventID>", text) || !ParseUnsigned(text, v) || v > 0xFFFF)
        return false;
    ev.eventId = static_cast<uint32_t>(v);
    if (!ElementText(p, end, "<EventRecordID", "</EventRecordID>", text) || !ParseUnsigned(text, v) || v == 0)
        return false;
    ev.recordId = v;
    if (ElementText(p, end, "<Keywords", "</Keywords>", text) && ParseUnsigned(text, v))
        ev.keywords = v;
    if (const char* tc = FindTag(p, end, "<TimeCreated")) {
        const char* gt = static_cast<const char*>(memchr(tc, '>', static_cast<size_t>(end - tc)));
        if (gt != nullptr && AttrValue(tc, gt, "SystemTime", text))
            ParseSystemTime(text, ev.timeCreated);
    }
    const char* ed = FindTag(p, end, "<EventData");
    if (ed == nullptr)
        return true;
    const char* edEnd = Find(ed, end, "</EventData>");
    if (edEnd == nullptr)
        edEnd = end;
    for (const char* d = ed; (d = FindTag(d, edEnd, "<Data")) != nullptr;) {
        const char* gt = static_cast<const char*>(memchr(d, '>', static_cast<size_t>(edEnd - d)));
        if (gt == nullptr)
            break;
        if (gt[-1] == '/') {
            ev.data.emplace_back(std::nullopt);
            d = gt + 1;
            continue;
        }
        const char* close = Find(gt + 1, edEnd, "</Data>");
        if (close == nullptr)
            break;
        if (close == gt + 1)
            ev.data.emplace_back(std::nullopt);
        else
            ev.data.emplace_back(DecodeText(gt + 1, close));
        d = close + 7;
    }
    return true;
}

// ---- the store of one server ----------------------------------------------------------------

using EventPtr = std::shared_ptr<const EventRecord>;

// The events of one exported log, read on as the file grows. Record ids only increase: an
// element whose id is not above the last one is skipped.
struct Store {
    std::string path;
    std::mutex lock;  // guards everything below
    uint64_t fileOffset = 0;
    std::string pending;  // bytes after the last complete element
    std::vector<EventPtr> events;
    uint64_t generation = 0;  // raised when the file was replaced by a shorter one

    void Refresh()
    {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) {
            return;
        }
        uint64_t size = static_cast<uint64_t>(st.st_size);
        if (size < fileOffset) {  // truncated or replaced: read from the start again
            fileOffset = 0;
            pending.clear();
            events.clear();
            ++generation;
        }
        if (size == fileOffset)
            return;
        FILE* f = fopen(path.c_str(), "rb");
        if (f == nullptr)
            return;
        if (fseeko(f, static_cast<off_t>(fileOffset), SEEK_SET) == 0) {
            std::string chunk(size - fileOffset, '\0');
            size_t got = fread(chunk.data(), 1, chunk.size(), f);
            chunk.resize(got);
            fileOffset += got;
            pending += chunk;
        }
        fclose(f);
        size_t consumed = 0;
        std::vector<EventRecord> parsed = ParseEventXml(pending.data(), pending.size(), consumed);
        pending.erase(0, consumed);
        for (EventRecord& ev : parsed) {
            if (!events.empty() && ev.recordId <= events.back()->recordId)
                continue;
            events.push_back(std::make_shared<const EventRecord>(std::move(ev)));
        }
    }

    // Index of the first event whose id is at least `id`.
    size_t LowerBound(uint64_t id) const
    {
        return static_cast<size_t>(
            std::lower_bound(events.begin(), events.end(), id,
                             [](const EventPtr& e, uint64_t v) { return e->recordId < v; }) -
            events.begin());
    }
};

std::mutex g_storesLock;
std::map<std::string, std::weak_ptr<Store>> g_stores;

std::shared_ptr<Store> GetStore(const std::string& path)
{
    std::lock_guard<std::mutex> guard(g_storesLock);
    std::shared_ptr<Store> s = g_stores[path].lock();
    if (!s) {
        s = std::make_shared<Store>();
        s->path = path;
        g_stores[path] = s;
    }
    return s;
}

// A server text becomes a folder name, so only the characters of host names and addresses
// pass: nothing that could leave the folder.
bool IsServerName(const std::string& name)
{
    if (name.empty() || name.size() > kMaxServerName || name.front() == '.')
        return false;
    for (unsigned char c : name)
        if (!isalnum(c) && c != '-' && c != '.' && c != '_' && c != ':')
            return false;
    return true;
}

std::string ServerDir(const std::string& server)
{
    return GetSystemDir() + "eventlog/" + server;
}

bool FailWith(uint32_t err)
{
    SetLastError(err);
    return false;
}

// ---- handles --------------------------------------------------------------------------------

struct SessionObj : EvtObject {
    std::string server;
    std::shared_ptr<Store> store;
};

struct QueryObj : EvtObject {
    std::string server;
    std::shared_ptr<Store> store;
    std::set<uint32_t> ids;  // empty: every event
    uint64_t cursor = 0;     // record id of the last event passed; the next is above it
    uint64_t generation = 0;

    bool Matches(const EventRecord& ev) const { return ids.empty() || ids.count(ev.eventId) != 0; }
};

struct EventObj : EvtObject {
    std::string server;
    EventPtr event;
};

struct ContextObj : EvtObject {
    uint32_t flags = 0;
};

struct BookmarkObj : EvtObject {
    uint64_t recordId = 0;
};

struct LegacyLog : EventLogHandleObject {
    std::string server;
    std::shared_ptr<Store> store;
    uint64_t next = 0;  // record id the next sequential read starts at
};

CFileEventLogApi g_fileApi;
std::atomic<IEventLogApi*> g_api{nullptr};

uint32_t StringSize(const std::string& s)
{
    return static_cast<uint32_t>((s.size() + 1) * 2);
}

}  // namespace

std::vector<EventRecord> ParseEventXml(const char* text, size_t len, size_t& consumed)
{
    std::vector<EventRecord> out;
    const char* p = text;
    const char* end = text + len;
    consumed = 0;
    while (const char* s = FindTag(p, end, "<Event")) {
        const char* e = Find(s, end, "</Event>");
        if (e == nullptr)
            break;
        e += 8;
        EventRecord ev;
        if (ParseEvent(s, e, ev))
            out.push_back(std::move(ev));
        p = e;
        consumed = static_cast<size_t>(e - text);
    }
    return out;
}

std::string FormatEventXml(const EventRecord& ev, const std::vector<std::string>& dataNames)
{
    char head[640];
    uint64_t ft = ev.timeCreated;
    time_t secs = ft >= kFileTimeUnixEpoch ? static_cast<time_t>((ft - kFileTimeUnixEpoch) / kFileTimePerSecond) : 0;
    struct tm tmv {};
    gmtime_r(&secs, &tmv);
    snprintf(head, sizeof head,
             "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
             "<Provider Name='Microsoft-Windows-Security-Auditing'/><EventID>%u</EventID>"
             "<Version>0</Version><Level>0</Level><Task>12544</Task><Opcode>0</Opcode>"
             "<Keywords>0x%llx</Keywords>"
             "<TimeCreated SystemTime='%04d-%02d-%02dT%02d:%02d:%02d.%07lluZ'/>"
             "<EventRecordID>%llu</EventRecordID><Channel>Security</Channel></System><EventData>",
             ev.eventId, static_cast<unsigned long long>(ev.keywords), tmv.tm_year + 1900,
             tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec,
             static_cast<unsigned long long>(ft % kFileTimePerSecond),
             static_cast<unsigned long long>(ev.recordId));
    std::string out = head;
    for (size_t i = 0; i < ev.data.size(); ++i) {
        std::string name = i < dataNames.size() ? dataNames[i] : "Data" + std::to_string(i);
        out += "<Data Name='" + name + "'";
        if (!ev.data[i]) {
            out += "/>";
            continue;
        }
        out += '>';
        for (char c : *ev.data[i]) {
            switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '\'': out += "&apos;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
            }
        }
        out += "</Data>";
    }
    out += "</EventData></Event>\r\n";
    return out;
}

struct CFileEventLogApi::Impl {
    // Whether the server answers an open: a usable name, no scripted failure, and its folder.
    // False with the last error set; dir is the server's folder.
    bool Reach(const std::string& server, const char* call, std::string& dir)
    {
        if (!IsServerName(server))
            return FailWith(RPC_S_SERVER_UNAVAILABLE);
        if (uint32_t err = Check(server, call))
            return FailWith(err);
        struct stat st {};
        dir = ServerDir(server);
        if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return FailWith(RPC_S_SERVER_UNAVAILABLE);
        return true;
    }

    std::mutex lock;  // guards scripted
    struct Script {
        uint32_t error;
        uint32_t count;  // 0: until cleared
    };
    std::map<std::pair<std::string, std::string>, Script> scripted;
    // Whether scripted holds anything: calls look it up only then (Render runs for every event).
    std::atomic<bool> scriptedAny{false};

    // The scripted error of a call, or 0. The failures file is read on every call but Render
    // (rendered once per value set of every event, that one is scripted in process only).
    uint32_t Check(const std::string& server, const std::string& call)
    {
        if (scriptedAny.load(std::memory_order_acquire)) {
            std::lock_guard<std::mutex> guard(lock);
            auto it = scripted.find({server, call});
            if (it != scripted.end()) {
                uint32_t err = it->second.error;
                if (it->second.count != 0 && --it->second.count == 0) {
                    scripted.erase(it);
                    scriptedAny.store(!scripted.empty(), std::memory_order_release);
                }
                return err;
            }
        }
        if (call == "Render")
            return 0;
        std::ifstream in(ServerDir(server) + "/failures");
        if (!in)
            return 0;
        std::string name;
        uint32_t err = 0;
        while (in >> name >> err) {
            if (name == call)
                return err;
        }
        return 0;
    }
};

CFileEventLogApi::CFileEventLogApi() : m_impl(std::make_unique<Impl>()) {}
CFileEventLogApi::~CFileEventLogApi() = default;

void CFileEventLogApi::ScriptFailure(const std::string& server, const std::string& call,
                                     uint32_t error, uint32_t count)
{
    std::lock_guard<std::mutex> guard(m_impl->lock);
    if (error == 0)
        m_impl->scripted.erase({server, call});
    else
        m_impl->scripted[{server, call}] = Impl::Script{error, count};
    m_impl->scriptedAny.store(!m_impl->scripted.empty(), std::memory_order_release);
}

EVT_HANDLE CFileEventLogApi::EvtOpenSession(const std::string& server)
{
    std::string dir;
    if (!m_impl->Reach(server, "OpenSession", dir))
        return nullptr;
    auto* s = new SessionObj;
    s->server = server;
    s->store = GetStore(dir + "/Security.xml");
    return s;
}

EVT_HANDLE CFileEventLogApi::EvtQuery(EVT_HANDLE session, const std::string& channel,
                                      const std::string& query, uint32_t flags)
{
    (void)flags;
    auto* s = dynamic_cast<SessionObj*>(session);
    if (s == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (uint32_t err = m_impl->Check(s->server, "Query")) {
        SetLastError(err);
        return nullptr;
    }
    if (channel != "Security") {
        SetLastError(ERROR_EVT_CHANNEL_NOT_FOUND);
        return nullptr;
    }
    if (query.empty()) {
        SetLastError(ERROR_EVT_INVALID_QUERY);
        return nullptr;
    }
    auto* q = new QueryObj;
    q->server = s->server;
    q->store = s->store;
    for (size_t pos = 0; (pos = query.find("EventID=", pos)) != std::string::npos;) {
        pos += 8;
        q->ids.insert(static_cast<uint32_t>(strtoul(query.c_str() + pos, nullptr, 10)));
    }
    std::lock_guard<std::mutex> guard(q->store->lock);
    q->store->Refresh();
    q->generation = q->store->generation;
    return q;
}

bool CFileEventLogApi::EvtSeek(EVT_HANDLE query, int64_t position, EVT_HANDLE bookmark, uint32_t flags)
{
    auto* q = dynamic_cast<QueryObj*>(query);
    if (q == nullptr)
        return FailWith(ERROR_INVALID_HANDLE);
    if (uint32_t err = m_impl->Check(q->server, "Seek"))
        return FailWith(err);
    Store& st = *q->store;
    std::lock_guard<std::mutex> guard(st.lock);
    st.Refresh();
    q->generation = st.generation;
    // The matching events' record ids, oldest first.
    auto matching = [&]() {
        std::vector<uint64_t> ids;
        for (const EventPtr& e : st.events)
            if (q->Matches(*e))
                ids.push_back(e->recordId);
        return ids;
    };
    switch (flags & 0xF) {
    case EvtSeekRelativeToFirst: {
        if (position < 0)
            return FailWith(ERROR_INVALID_PARAMETER);
        if (position == 0) {
            q->cursor = 0;
            return true;
        }
        std::vector<uint64_t> ids = matching();
        if (static_cast<uint64_t>(position) >= ids.size())
            return FailWith(ERROR_INVALID_PARAMETER);
        q->cursor = ids[static_cast<size_t>(position)] - 1;
        return true;
    }
    case EvtSeekRelativeToLast: {
        std::vector<uint64_t> ids = matching();
        int64_t index = static_cast<int64_t>(ids.size()) - 1 + position;
        if (index < 0 || index >= static_cast<int64_t>(ids.size()))
            return FailWith(ERROR_INVALID_PARAMETER);
        q->cursor = ids[static_cast<size_t>(index)] - 1;
        return true;
    }
    case EvtSeekRelativeToBookmark: {
        auto* b = dynamic_cast<BookmarkObj*>(bookmark);
        if (b == nullptr)
            return FailWith(ERROR_INVALID_PARAMETER);
        if (position <= 0) {
            q->cursor = b->recordId > 0 ? b->recordId - 1 : 0;
            return true;
        }
        // The position-th matching event after the bookmark.
        int64_t seen = 0;
        for (size_t i = st.LowerBound(b->recordId + 1); i < st.events.size(); ++i) {
            if (q->Matches(*st.events[i]) && ++seen == position) {
                q->cursor = st.events[i]->recordId - 1;
                return true;
            }
        }
        return FailWith(ERROR_NOT_FOUND);
    }
    case EvtSeekRelativeToCurrent: {
        if (position < 0)
            return FailWith(ERROR_INVALID_PARAMETER);
        int64_t seen = 0;
        for (size_t i = st.LowerBound(q->cursor + 1); i < st.events.size() && seen < position; ++i)
            if (q->Matches(*st.events[i])) {
                q->cursor = st.events[i]->recordId;
                ++seen;
            }
        return seen == position ? true : FailWith(ERROR_NOT_FOUND);
    }
    default:
        return FailWith(ERROR_INVALID_PARAMETER);
    }
}

bool CFileEventLogApi::EvtNext(EVT_HANDLE query, uint32_t count, EVT_HANDLE* events,
                               uint32_t timeoutMs, uint32_t& returned)
{
    (void)timeoutMs;
    returned = 0;
    auto* q = dynamic_cast<QueryObj*>(query);
    if (q == nullptr || events == nullptr || count == 0)
        return FailWith(ERROR_INVALID_PARAMETER);
    if (uint32_t err = m_impl->Check(q->server, "Next"))
        return FailWith(err);
    Store& st = *q->store;
    std::lock_guard<std::mutex> guard(st.lock);
    st.Refresh();
    if (q->generation != st.generation) {  // the log was replaced: its ids start anew
        q->generation = st.generation;
        q->cursor = 0;
    }
    for (size_t i = st.LowerBound(q->cursor + 1); i < st.events.size() && returned < count; ++i) {
        const EventPtr& e = st.events[i];
        q->cursor = e->recordId;
        if (!q->Matches(*e))
            continue;
        auto* h = new EventObj;
        h->server = q->server;
        h->event = e;
        events[returned++] = h;
    }
    return returned != 0 ? true : FailWith(ERROR_NO_MORE_ITEMS);
}

EVT_HANDLE CFileEventLogApi::EvtCreateRenderContext(uint32_t flags)
{
    if (flags != EvtRenderContextSystem && flags != EvtRenderContextUser) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* c = new ContextObj;
    c->flags = flags;
    return c;
}

bool CFileEventLogApi::EvtRender(EVT_HANDLE context, EVT_HANDLE event, uint32_t bufferSize,
                                 std::vector<EvtVariant>* values, uint32_t& bufferUsed,
                                 uint32_t& propertyCount)
{
    auto* c = dynamic_cast<ContextObj*>(context);
    auto* e = dynamic_cast<EventObj*>(event);
    bufferUsed = 0;
    propertyCount = 0;
    if (c == nullptr || e == nullptr)
        return FailWith(ERROR_INVALID_HANDLE);
    if (uint32_t err = m_impl->Check(e->server, "Render"))
        return FailWith(err);
    const EventRecord& ev = *e->event;
    static const std::string kProvider = "Microsoft-Windows-Security-Auditing";
    static const std::string kChannel = "Security";
    const bool system = c->flags == EvtRenderContextSystem;
    // Sized as Windows lays them out: 16 bytes per value plus UTF-16 strings. The size is
    // worked out before anything is copied, so a size query copies nothing.
    uint32_t count = 0, need = 0;
    if (system) {
        count = EvtSystemPropertyIdEND;
        need = count * 16 + StringSize(kProvider) + StringSize(kChannel) + StringSize(e->server);
    } else {
        count = static_cast<uint32_t>(ev.data.size());
        need = count * 16;
        for (const std::optional<std::string>& d : ev.data)
            need += d ? StringSize(*d) : 0;
    }
    bufferUsed = need;
    propertyCount = count;
    if (values == nullptr || bufferSize < need)
        return FailWith(ERROR_INSUFFICIENT_BUFFER);
    // Filled in place, so a caller that renders into the same vector again reuses its room.
    values->resize(count);
    auto set = [&](uint32_t i, uint32_t type, uint64_t number = 0, const std::string* text = nullptr) {
        EvtVariant& v = (*values)[i];
        v.type = type;
        v.number = number;
        if (text != nullptr)
            v.text.assign(*text);
        else
            v.text.clear();
    };
    if (system) {
        for (uint32_t i = 0; i < count; ++i)
            set(i, EvtVarTypeNull);
        set(EvtSystemProviderName, EvtVarTypeString, 0, &kProvider);
        set(EvtSystemEventID, EvtVarTypeUInt16, ev.eventId);
        set(EvtSystemLevel, EvtVarTypeUInt32);
        set(EvtSystemTask, EvtVarTypeUInt16);
        set(EvtSystemOpcode, EvtVarTypeUInt32);
        set(EvtSystemKeywords, EvtVarTypeHexInt64, ev.keywords);
        set(EvtSystemTimeCreated, EvtVarTypeFileTime, ev.timeCreated);
        set(EvtSystemEventRecordId, EvtVarTypeUInt64, ev.recordId);
        set(EvtSystemProcessID, EvtVarTypeUInt32);
        set(EvtSystemThreadID, EvtVarTypeUInt32);
        set(EvtSystemChannel, EvtVarTypeString, 0, &kChannel);
        set(EvtSystemComputer, EvtVarTypeString, 0, &e->server);
        set(EvtSystemVersion, EvtVarTypeUInt32);
    } else {
        for (uint32_t i = 0; i < count; ++i) {
            const std::optional<std::string>& d = ev.data[i];
            if (d)
                set(i, EvtVarTypeString, 0, &*d);
            else
                set(i, EvtVarTypeNull);
        }
    }
    return true;
}

EVT_HANDLE CFileEventLogApi::EvtCreateBookmark()
{
    return new BookmarkObj;
}

bool CFileEventLogApi::EvtUpdateBookmark(EVT_HANDLE bookmark, EVT_HANDLE event)
{
    auto* b = dynamic_cast<BookmarkObj*>(bookmark);
    auto* e = dynamic_cast<EventObj*>(event);
    if (b == nullptr || e == nullptr)
        return FailWith(ERROR_INVALID_HANDLE);
    b->recordId = e->event->recordId;
    return true;
}

bool CFileEventLogApi::EvtClose(EVT_HANDLE handle)
{
    if (handle == nullptr)
        return FailWith(ERROR_INVALID_HANDLE);
    delete handle;
    return true;
}

HANDLE_EVENTLOG CFileEventLogApi::OpenEventLog(const std::string& server, const std::string& source)
{
    std::string dir;
    if (!m_impl->Reach(server, "OpenEventLog", dir))
        return nullptr;
    if (source != "Security") {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    auto* log = new LegacyLog;
    log->server = server;
    log->store = GetStore(dir + "/Security.xml");
    return log;
}

bool CFileEventLogApi::CloseEventLog(HANDLE_EVENTLOG log)
{
    if (log == nullptr)
        return FailWith(ERROR_INVALID_HANDLE);
    delete log;
    return true;
}

bool CFileEventLogApi::GetOldestEventLogRecord(HANDLE_EVENTLOG log, uint32_t& oldest)
{
    auto* l = dynamic_cast<LegacyLog*>(log);
    if (l == nullptr)
        return FailWith(ERROR_INVALID_HANDLE);
    std::lock_guard<std::mutex> guard(l->store->lock);
    l->store->Refresh();
    oldest = l->store->events.empty() ? 0 : static_cast<uint32_t>(l->store->events.front()->recordId);
    return true;
}

bool CFileEventLogApi::GetNumberOfEventLogRecords(HANDLE_EVENTLOG log, uint32_t& count)
{
    auto* l = dynamic_cast<LegacyLog*>(log);
    if (l == nullptr)
        return FailWith(ERROR_INVALID_HANDLE);
    std::lock_guard<std::mutex> guard(l->store->lock);
    l->store->Refresh();
    count = static_cast<uint32_t>(l->store->events.size());
    return true;
}

bool CFileEventLogApi::ReadEventLog(HANDLE_EVENTLOG log, uint32_t flags, uint32_t recordOffset,
                                    void* buffer, uint32_t bufferSize, uint32_t& bytesRead,
                                    uint32_t& needed)
{
    bytesRead = 0;
    needed = 0;
    auto* l = dynamic_cast<LegacyLog*>(log);
    if (l == nullptr || buffer == nullptr)
        return FailWith(ERROR_INVALID_PARAMETER);
    if ((flags & EVENTLOG_BACKWARDS_READ) != 0)
        return FailWith(ERROR_NOT_SUPPORTED);
    if (uint32_t err = m_impl->Check(l->server, "ReadEventLog"))
        return FailWith(err);
    Store& st = *l->store;
    std::lock_guard<std::mutex> guard(st.lock);
    st.Refresh();
    size_t i = st.LowerBound((flags & EVENTLOG_SEEK_READ) != 0 ? recordOffset : l->next);
    if (i >= st.events.size())
        return FailWith(ERROR_HANDLE_EOF);
    auto* out = static_cast<uint8_t*>(buffer);
    for (; i < st.events.size(); ++i) {
        const EventRecord& ev = *st.events[i];
        uint32_t strings = 0;
        for (const std::optional<std::string>& d : ev.data)
            strings += static_cast<uint32_t>((d ? d->size() : 0) + 1);
        uint32_t length = (static_cast<uint32_t>(sizeof(EVENTLOGRECORD)) + strings + 3u) & ~3u;
        if (length > bufferSize - bytesRead) {
            if (bytesRead == 0) {
                needed = length;
                return FailWith(ERROR_INSUFFICIENT_BUFFER);
            }
            break;
        }
        EVENTLOGRECORD rec {};
        rec.Length = length;
        rec.Reserved = 0x654c664c;  // "LfLe"
        rec.RecordNumber = static_cast<uint32_t>(ev.recordId);
        uint32_t secs = 0;
        FileTimeToUnixSeconds(ev.timeCreated, secs);
        rec.TimeGenerated = secs;
        rec.TimeWritten = secs;
        rec.EventID = ev.eventId;
        rec.EventType = (ev.keywords & EVT_KEYWORD_AUDIT_FAILURE) == EVT_KEYWORD_AUDIT_FAILURE
                            ? EVENTLOG_AUDIT_FAILURE
                            : EVENTLOG_AUDIT_SUCCESS;
        rec.NumStrings = static_cast<uint16_t>(std::min<size_t>(ev.data.size(), 0xFFFF));
        rec.StringOffset = sizeof(EVENTLOGRECORD);
        rec.UserSidOffset = rec.StringOffset + strings;
        rec.DataOffset = rec.UserSidOffset;
        uint8_t* r = out + bytesRead;
        memset(r, 0, length);
        memcpy(r, &rec, sizeof rec);
        uint8_t* s = r + sizeof rec;
        for (const std::optional<std::string>& d : ev.data) {
            if (d) {
                memcpy(s, d->data(), d->size());
                s += d->size();
            }
            *s++ = 0;
        }
        bytesRead += length;
        l->next = ev.recordId + 1;
    }
    return true;
}

IEventLogApi& GetEventLogApi()
{
    IEventLogApi* api = g_api.load();
    return api != nullptr ? *api : g_fileApi;
}

void SetEventLogApi(IEventLogApi* api)
{
    g_api.store(api);
}

bool FileTimeToUnixSeconds(uint64_t fileTime, uint32_t& seconds)
{
    if (fileTime < kFileTimeUnixEpoch)
        return false;
    uint64_t secs = (fileTime - kFileTimeUnixEpoch) / kFileTimePerSecond;
    if (secs > 0xFFFFFFFFull)
        return false;
    seconds = static_cast<uint32_t>(secs);
    return true;
}

std::string FormatSystemMessage(uint32_t error)
{
    static const std::map<uint32_t, const char*> kTexts = {
        {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
        {ERROR_ACCESS_DENIED, "Access is denied."},
        {ERROR_INVALID_HANDLE, "The handle is invalid."},
        {ERROR_HANDLE_EOF, "Reached the end of the file."},
        {ERROR_REM_NOT_LIST, "Windows cannot find the network path."},
        {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
        {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
        {ERROR_MORE_DATA, "More data is available."},
        {ERROR_NO_MORE_ITEMS, "No more data is available."},
        {ERROR_NOT_FOUND, "Element not found."},
        {RPC_S_SERVER_UNAVAILABLE, "The RPC server is unavailable."},
        {ERROR_EVT_INVALID_QUERY, "The specified query is invalid."},
        {ERROR_EVT_CHANNEL_NOT_FOUND, "The specified channel could not be found."},
    };
    auto it = kTexts.find(error);
    if (it != kTexts.end())
        return it->second;
    char buf[48];
    snprintf(buf, sizeof buf, "Unknown error %u.", error);
    return buf;
}

}  // namespace kestrin
