#include "common/platform/Utf8.h"
#include "common/platform/EventLog.h"

#include "common/platform/LastError.h"
#include "common/platform/Files.h"
#include "common/platform/Paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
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

constexpr size_t kIndexStride = 1024;   // events between two entries of a store's index
constexpr size_t kTailEvents = 4096;    // newest events a store keeps parsed
constexpr size_t kReadAhead = 1024;     // older events one reader keeps read ahead
constexpr size_t kReadChunk = 1 << 20;  // bytes read from an export at a time
constexpr size_t kMaxElement = 1 << 20;  // an unfinished element longer than this is skipped
constexpr size_t kHeadBytes = 4096;      // first bytes compared to see that the file is still the one read
constexpr size_t kMarkBytes = 1024;     // bytes of the last element compared likewise
constexpr size_t kTagTail = 6;           // bytes of "<Event" that may stand at a chunk's end

using EventPtr = std::shared_ptr<const EventRecord>;

std::atomic<EventLogReporter> g_reporter{nullptr};

void Report(const std::string& text)
{
    if (EventLogReporter reporter = g_reporter.load())
        reporter(text.c_str());
}

// Calls fn(offset, event) for every well-formed complete <Event> element of text[0, len) in
// order (offset from the text's start), until fn returns false; malformed elements are skipped
// whole. Returns the bytes up to the end of the last complete element examined.
template <typename F>
size_t ParseElements(const char* text, size_t len, F fn)
{
    const char* p = text;
    const char* end = text + len;
    size_t consumed = 0;
    while (const char* s = FindTag(p, end, "<Event")) {
        const char* e = Find(s, end, "</Event>");
        if (e == nullptr)
            break;
        e += 8;
        p = e;
        consumed = static_cast<size_t>(e - text);
        EventRecord ev;
        // An element longer than kMaxElement is skipped however it arrives, so every reading
        // of the file takes the same elements.
        if (static_cast<size_t>(e - s) <= kMaxElement && ParseEvent(s, e, ev) &&
            !fn(static_cast<size_t>(s - text), ev))
            break;
    }
    return consumed;
}

// Reads the elements of an export from one element's start on, in chunks, so memory holds at
// most one chunk and one unfinished element.
class ElementReader {
public:
    explicit ElementReader(uint64_t offset) : m_base(offset) {}

    // Adds the next bytes of the file and hands on the complete elements (fn as for
    // ParseElements, with file offsets). False when fn stopped.
    template <typename F>
    bool Feed(const char* bytes, size_t len, F fn)
    {
        m_buf.append(bytes, len);
        bool stopped = false;
        size_t consumed = ParseElements(m_buf.data(), m_buf.size(), [&](size_t off, EventRecord& ev) {
            if (!fn(m_base + off, ev)) {
                stopped = true;
                return false;
            }
            return true;
        });
        if (stopped)
            return false;
        // Keep only what can still become an element: from the next unfinished element's start
        // on (one that is already longer than kMaxElement is given up, a damaged export must
        // not fill the memory), or the last few bytes, where a tag may have begun.
        const char* begin = m_buf.data();
        const char* end = begin + m_buf.size();
        const char* s = FindTag(begin + consumed, end, "<Event");
        while (s != nullptr && static_cast<size_t>(end - s) > kMaxElement) {
            ++m_skipped;
            s = FindTag(s + 1, end, "<Event");
        }
        size_t keep = s != nullptr ? static_cast<size_t>(s - begin)
                                   : std::max(consumed, m_buf.size() > kTagTail ? m_buf.size() - kTagTail : 0);
        m_buf.erase(0, keep);
        m_base += keep;
        return true;
    }
    // Elements given up for being too long.
    uint32_t Skipped() const { return m_skipped; }

private:
    uint64_t m_base;    // file offset of m_buf[0]
    std::string m_buf;  // bytes after the last complete element
    uint32_t m_skipped = 0;
};

// Events read ahead from the file for one reader.
struct ReadAhead {
    std::deque<EventPtr> events;  // consecutive events taken, oldest first
    uint64_t generation = 0;
};

// Why an export cannot be read; its events are then not served at all.
enum class ExportProblem { None, Utf16, NewestFirst };

bool LooksUtf16(const std::string& head)
{
    if (head.size() < 2)
        return false;
    const auto b0 = static_cast<unsigned char>(head[0]);
    const auto b1 = static_cast<unsigned char>(head[1]);
    return (b0 == 0xFF && b1 == 0xFE) || (b0 == 0xFE && b1 == 0xFF) || b0 == 0 || b1 == 0;
}

// One exported log, read on from a kept byte offset as the file grows: only new bytes are
// parsed, and memory holds a sparse index (one entry per kIndexStride events), the newest
// kTailEvents events and at most one unfinished element. Older events are read again from the
// file, from the index entry before them. Record ids only increase: an element whose id is not
// above the last one is skipped. A file that is replaced, truncated or rewritten is read again
// from its start.
struct Store {
    struct IndexEntry {
        uint64_t recordId;
        uint64_t offset;  // of the element's start
    };

    std::string path;
    std::string server;
    std::mutex lock;  // guards everything below

    dev_t dev = 0;
    ino_t ino = 0;
    std::string head;                   // the file's first bytes, as read
    uint64_t lastOffset = 0;            // where the last event taken starts
    uint64_t markOffset = 0;            // the first bytes of that element, as read
    std::string mark;
    uint64_t readOffset = 0;            // bytes of the file read so far
    std::unique_ptr<ElementReader> reader;  // carries an unfinished element over to the next read
    std::vector<IndexEntry> index;
    std::deque<EventPtr> tail;
    uint64_t firstId = 0;
    uint64_t lastId = 0;
    uint64_t count = 0;  // events taken
    uint64_t generation = 0;  // raised when the file was replaced
    ExportProblem problem = ExportProblem::None;
    bool reportedSkips = false;

    void Reset(const struct stat& st)
    {
        dev = st.st_dev;
        ino = st.st_ino;
        head.clear();
        lastOffset = markOffset = 0;
        mark.clear();
        readOffset = 0;
        reader = std::make_unique<ElementReader>(0);
        index.clear();
        tail.clear();
        firstId = lastId = count = 0;
        problem = ExportProblem::None;
        reportedSkips = false;
        ++generation;
    }

    // Whether bytes of the file at `offset` are still `bytes`.
    static bool Holds(int fd, uint64_t offset, const std::string& bytes)
    {
        if (bytes.empty())
            return true;
        std::string now(bytes.size(), '\0');
        return pread(fd, now.data(), now.size(), static_cast<off_t>(offset)) ==
                   static_cast<ssize_t>(now.size()) &&
               now == bytes;
    }

    // Whether the file is still the one read: the same file, not shorter, with the same first
    // bytes and the same start of the last element taken (which holds its record id, so a log
    // exported again over the old file differs there).
    bool SameFile(int fd, const struct stat& st)
    {
        if (st.st_dev != dev || st.st_ino != ino || static_cast<uint64_t>(st.st_size) < readOffset)
            return false;
        return Holds(fd, 0, head) && Holds(fd, markOffset, mark);
    }

    void Take(uint64_t offset, EventRecord& ev)
    {
        if (count != 0 && ev.recordId <= lastId) {
            if (count == 1 && ev.recordId < lastId) {
                problem = ExportProblem::NewestFirst;
                Report("Event export of server " + server +
                       " lists its newest events first and is not read; export the log oldest first: " +
                       path);
                return;
            }
            if (!reportedSkips) {
                reportedSkips = true;
                Report("Event export of server " + server + ": record " + std::to_string(ev.recordId) +
                       " at byte " + std::to_string(offset) + " does not follow record " +
                       std::to_string(lastId) + "; events whose record ids do not ascend are skipped: " +
                       path);
            }
            return;
        }
        if (count % kIndexStride == 0)
            index.push_back({ev.recordId, offset});
        if (count == 0)
            firstId = ev.recordId;
        lastId = ev.recordId;
        lastOffset = offset;
        ++count;
        tail.push_back(std::make_shared<const EventRecord>(std::move(ev)));
        if (tail.size() > kTailEvents)
            tail.pop_front();
    }

    // Reads what the file has gained since the last call. False with the last error set when
    // the export cannot be served (ERROR_INVALID_DATA, reported once through the reporter).
    bool Refresh()
    {
        UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        if (!fd.Valid() || fstat(fd.Get(), &st) != 0) {
            // No file is an empty log; one that went away starts over when it comes back.
            if (readOffset != 0 || dev != 0) {
                st = {};
                Reset(st);
            }
            return true;
        }
        if (!SameFile(fd.Get(), st))
            Reset(st);
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        std::vector<char> chunk;
        while (problem == ExportProblem::None && readOffset < size) {
            chunk.resize(static_cast<size_t>(std::min<uint64_t>(kReadChunk, size - readOffset)));
            ssize_t got = pread(fd.Get(), chunk.data(), chunk.size(), static_cast<off_t>(readOffset));
            if (got <= 0)
                break;
            if (head.size() < kHeadBytes && readOffset < kHeadBytes) {
                head.append(chunk.data(), std::min<size_t>(static_cast<size_t>(got), kHeadBytes - head.size()));
                if (LooksUtf16(head)) {
                    problem = ExportProblem::Utf16;
                    Report("Event export of server " + server +
                           " is UTF-16 text and is not read; export the log as UTF-8: " + path);
                    break;
                }
            }
            const uint64_t from = readOffset;
            readOffset += static_cast<uint64_t>(got);
            const uint32_t skippedBefore = reader->Skipped();
            reader->Feed(chunk.data(), static_cast<size_t>(got), [&](uint64_t off, EventRecord& ev) {
                Take(off, ev);
                return problem == ExportProblem::None;
            });
            if (reader->Skipped() != skippedBefore)
                Report("Event export of server " + server + ": an element after byte " +
                       std::to_string(from) + " does not end within " + std::to_string(kMaxElement) +
                       " bytes and is skipped: " + path);
        }
        if (problem != ExportProblem::None) {
            SetLastError(ERROR_INVALID_DATA);
            return false;
        }
        if (count != 0 && (lastOffset != markOffset || mark.empty())) {
            mark.resize(static_cast<size_t>(std::min<uint64_t>(kMarkBytes, readOffset - lastOffset)));
            ssize_t got = pread(fd.Get(), mark.data(), mark.size(), static_cast<off_t>(lastOffset));
            mark.resize(got > 0 ? static_cast<size_t>(got) : 0);
            markOffset = lastOffset;
        }
        return true;
    }

    // Whether the events from startId on are all in the tail.
    bool InTail(uint64_t startId) const
    {
        return !tail.empty() && (tail.front()->recordId <= startId || tail.size() == count);
    }

    // Calls fn(event) for every event taken whose id is at least startId, oldest first, until
    // fn returns false. Events in the tail come from memory, older ones from the file.
    template <typename F>
    void Scan(uint64_t startId, F fn)
    {
        if (InTail(startId)) {
            auto it = std::lower_bound(tail.begin(), tail.end(), startId,
                                       [](const EventPtr& e, uint64_t v) { return e->recordId < v; });
            for (; it != tail.end(); ++it)
                if (!fn(*it))
                    return;
            return;
        }
        if (index.empty())
            return;
        // The index entry at or before startId; scanning from an element start gives the same
        // elements, and the same ones taken, as the first read did.
        auto entry = std::upper_bound(index.begin(), index.end(), startId,
                                      [](uint64_t v, const IndexEntry& e) { return v < e.recordId; });
        if (entry != index.begin())
            --entry;
        UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.Valid())
            return;
        const uint64_t end = readOffset;
        uint64_t offset = entry->offset;
        uint64_t last = entry->recordId - 1;
        ElementReader scan(offset);
        std::vector<char> chunk;
        bool going = true;
        while (going && offset < end) {
            chunk.resize(static_cast<size_t>(std::min<uint64_t>(kReadChunk, end - offset)));
            ssize_t got = pread(fd.Get(), chunk.data(), chunk.size(), static_cast<off_t>(offset));
            if (got <= 0)
                return;
            offset += static_cast<uint64_t>(got);
            going = scan.Feed(chunk.data(), static_cast<size_t>(got), [&](uint64_t, EventRecord& ev) {
                if (ev.recordId <= last)
                    return true;
                last = ev.recordId;
                if (ev.recordId < startId)
                    return true;
                if (ev.recordId > lastId)  // past what has been taken
                    return false;
                return fn(std::make_shared<const EventRecord>(std::move(ev)));
            });
        }
    }

    // Scan for a reader that goes on where it stopped (a query's or a legacy handle's next
    // read): events older than the tail are read from the file kReadAhead at a time into the
    // reader's own buffer, so a reader walking an old part of the log reads each part once.
    // fn returns false for an event it does not take, which ends the scan.
    template <typename F>
    void ScanOn(ReadAhead& ahead, uint64_t startId, F fn)
    {
        if (ahead.generation != generation) {
            ahead.events.clear();
            ahead.generation = generation;
        }
        while (!ahead.events.empty() && ahead.events.front()->recordId < startId)
            ahead.events.pop_front();
        for (;;) {
            if (ahead.events.empty()) {
                if (InTail(startId)) {
                    Scan(startId, fn);
                    return;
                }
                Scan(startId, [&](const EventPtr& e) {
                    ahead.events.push_back(e);
                    return ahead.events.size() < kReadAhead;
                });
                if (ahead.events.empty())
                    return;
            }
            while (!ahead.events.empty()) {
                const EventPtr& e = ahead.events.front();
                if (!fn(e))
                    return;  // not taken: it stays for the next read
                startId = e->recordId + 1;
                ahead.events.pop_front();
            }
        }
    }

    // The record ids of the events taken between [fromId, toId) that pass `match`.
    template <typename M>
    std::vector<uint64_t> IdsBetween(uint64_t fromId, uint64_t toId, M match)
    {
        std::vector<uint64_t> ids;
        Scan(fromId, [&](const EventPtr& e) {
            if (e->recordId >= toId)
                return false;
            if (match(*e))
                ids.push_back(e->recordId);
            return true;
        });
        return ids;
    }
};

std::mutex g_storesLock;
// Every export read stays known for the process's life (one per server), so a reconnection
// reads on from the kept offset instead of parsing the whole file again.
std::map<std::string, std::shared_ptr<Store>> g_stores;

std::shared_ptr<Store> GetStore(const std::string& path, const std::string& server)
{
    std::lock_guard<std::mutex> guard(g_storesLock);
    std::shared_ptr<Store>& s = g_stores[path];
    if (!s) {
        s = std::make_shared<Store>();
        s->path = path;
        s->server = server;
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
    ReadAhead ahead;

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
    uint64_t generation = 0;
    ReadAhead ahead;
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
    consumed = ParseElements(text, len, [&](size_t, EventRecord& ev) {
        out.push_back(std::move(ev));
        return true;
    });
    return out;
}

void SetEventLogReporter(EventLogReporter reporter)
{
    g_reporter.store(reporter);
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
    s->store = GetStore(dir + "/Security.xml", server);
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
    std::lock_guard<std::mutex> guard(s->store->lock);
    if (!s->store->Refresh())
        return nullptr;
    auto* q = new QueryObj;
    q->server = s->server;
    q->store = s->store;
    for (size_t pos = 0; (pos = query.find("EventID=", pos)) != std::string::npos;) {
        pos += 8;
        q->ids.insert(static_cast<uint32_t>(strtoul(query.c_str() + pos, nullptr, 10)));
    }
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
    if (!st.Refresh())
        return false;
    q->generation = st.generation;
    auto match = [q](const EventRecord& e) { return q->Matches(e); };
    switch (flags & 0xF) {
    case EvtSeekRelativeToFirst: {
        if (position < 0)
            return FailWith(ERROR_INVALID_PARAMETER);
        if (position == 0) {
            q->cursor = 0;
            return true;
        }
        int64_t seen = 0;
        bool found = false;
        st.Scan(0, [&](const EventPtr& e) {
            if (match(*e) && seen++ == position) {
                q->cursor = e->recordId - 1;
                found = true;
                return false;
            }
            return true;
        });
        return found ? true : FailWith(ERROR_INVALID_PARAMETER);
    }
    case EvtSeekRelativeToLast: {
        if (position > 0)
            return FailWith(ERROR_INVALID_PARAMETER);
        // Counted back stride by stride of the index, so only the events asked for are read.
        const uint64_t need = static_cast<uint64_t>(-position) + 1;
        uint64_t counted = 0;
        for (size_t k = st.index.size(); k-- > 0;) {
            const uint64_t to = k + 1 < st.index.size() ? st.index[k + 1].recordId : UINT64_MAX;
            std::vector<uint64_t> ids = st.IdsBetween(st.index[k].recordId, to, match);
            if (counted + ids.size() >= need) {
                q->cursor = ids[ids.size() - static_cast<size_t>(need - counted)] - 1;
                return true;
            }
            counted += ids.size();
        }
        return FailWith(ERROR_INVALID_PARAMETER);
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
        bool found = false;
        st.Scan(b->recordId + 1, [&](const EventPtr& e) {
            if (match(*e) && ++seen == position) {
                q->cursor = e->recordId - 1;
                found = true;
                return false;
            }
            return true;
        });
        return found ? true : FailWith(ERROR_NOT_FOUND);
    }
    case EvtSeekRelativeToCurrent: {
        if (position < 0)
            return FailWith(ERROR_INVALID_PARAMETER);
        int64_t seen = 0;
        if (position != 0) {
            st.Scan(q->cursor + 1, [&](const EventPtr& e) {
                if (match(*e)) {
                    q->cursor = e->recordId;
                    ++seen;
                }
                return seen < position;
            });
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
    if (!st.Refresh())
        return false;
    if (q->generation != st.generation) {  // the log was replaced: its ids start anew
        q->generation = st.generation;
        q->cursor = 0;
    }
    st.ScanOn(q->ahead, q->cursor + 1, [&](const EventPtr& e) {
        if (returned == count)
            return false;
        q->cursor = e->recordId;
        if (!q->Matches(*e))
            return true;
        auto* h = new EventObj;
        h->server = q->server;
        h->event = e;
        events[returned++] = h;
        return true;
    });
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
    std::shared_ptr<Store> store = GetStore(dir + "/Security.xml", server);
    {
        std::lock_guard<std::mutex> guard(store->lock);
        if (!store->Refresh())
            return nullptr;
    }
    auto* log = new LegacyLog;
    log->server = server;
    log->generation = store->generation;
    log->store = std::move(store);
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
    if (!l->store->Refresh())
        return false;
    oldest = static_cast<uint32_t>(l->store->firstId);
    return true;
}

bool CFileEventLogApi::GetNumberOfEventLogRecords(HANDLE_EVENTLOG log, uint32_t& count)
{
    auto* l = dynamic_cast<LegacyLog*>(log);
    if (l == nullptr)
        return FailWith(ERROR_INVALID_HANDLE);
    std::lock_guard<std::mutex> guard(l->store->lock);
    if (!l->store->Refresh())
        return false;
    // A log numbers its records without gaps; an export may leave some out, so the count is
    // the span of its record numbers (oldest + count - 1 is the newest).
    const Store& st = *l->store;
    count = st.count == 0 ? 0 : static_cast<uint32_t>(st.lastId - st.firstId + 1);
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
    if (!st.Refresh())
        return false;
    // A sequential read after the log was replaced has no position in it any more.
    if (l->generation != st.generation) {
        l->generation = st.generation;
        l->next = 0;
        if ((flags & EVENTLOG_SEEK_READ) == 0)
            return FailWith(ERROR_EVENTLOG_FILE_CHANGED);
    }
    auto* out = static_cast<uint8_t*>(buffer);
    bool tooSmall = false;
    st.ScanOn(l->ahead, (flags & EVENTLOG_SEEK_READ) != 0 ? recordOffset : l->next, [&](const EventPtr& e) {
        const EventRecord& ev = *e;
        uint32_t strings = 0;
        for (const std::optional<std::string>& d : ev.data)
            strings += static_cast<uint32_t>((d ? d->size() : 0) + 1);
        uint32_t length = (static_cast<uint32_t>(sizeof(EVENTLOGRECORD)) + strings + 3u) & ~3u;
        if (length > bufferSize - bytesRead) {
            if (bytesRead == 0) {
                needed = length;
                tooSmall = true;
            }
            return false;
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
        return true;
    });
    if (tooSmall)
        return FailWith(ERROR_INSUFFICIENT_BUFFER);
    return bytesRead != 0 ? true : FailWith(ERROR_HANDLE_EOF);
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

}  // namespace kestrin
