#include "common/runtime/qrv_obj_xml.h"

#include "common/runtime/qrv_file.h"

#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_string.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr size_t kTextBufSize = 0x40000;       // escaped values and character data, NUL included
constexpr size_t kElemNameSize = 128;          // element names are cut to 127 characters
constexpr size_t kTagNameMax = 62;             // longest begin-tag name
constexpr size_t kTagNameSize = 64;
constexpr size_t kAttrNameMax = 31;
constexpr size_t kAttrValueMax = 1023;
constexpr int kMaxAttrs = 20;                  // besides "name" and "id"
constexpr int kMaxDepth = 1024;
// Character data of text elements nested inside text elements used one buffer per level, of
// which 19 were free for it; deeper nesting is refused rather than run past them.
constexpr int kMaxTextLevel = 18;
constexpr size_t kBrightCloudKept = 127;
constexpr size_t kDeclKept = 125;

const char kWorkAreaFailed[] = "st->buf[st->index], sizeof(st->buf[st->index]))() failed\r\n";

// Classes of characters for the reader's byte-by-byte scans: one look-up a character.
enum : uint8_t {
    kWsClass = 1,       // white space
    kTagEndClass = 2,   // ends a tag name: NUL, space, '>'
    kKeyEndClass = 4,   // ends an attribute name: NUL, space, '=', '>'
};

constexpr std::array<uint8_t, 256> MakeClasses()
{
    std::array<uint8_t, 256> t{};
    for (unsigned char c : {' ', '\t', '\n', '\r', '\v', '\f'})
        t[c] |= kWsClass;
    for (unsigned char c : {'\0', ' ', '>'})
        t[c] |= kTagEndClass;
    for (unsigned char c : {'\0', ' ', '=', '>'})
        t[c] |= kKeyEndClass;
    return t;
}
constexpr std::array<uint8_t, 256> kClasses = MakeClasses();

inline bool Is(char c, uint8_t cls)
{
    return (kClasses[static_cast<unsigned char>(c)] & cls) != 0;
}

inline bool IsWs(char c)
{
    return Is(c, kWsClass);
}

// The first character at or after p that is one of Set, or end (the text's NUL, which ends
// every scan) when none comes before it. Where SSE2 is there, sixteen characters are looked at
// a step while they all lie before end, so that the scans of values and character data take few
// branches. (Names are short: a look-up a character ends them sooner.)
template <char... Set>
inline const char* FindFirst(const char* p, const char* end)
{
#if defined(__SSE2__)
    while (end - p >= 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i hit = _mm_setzero_si128();
        ((hit = _mm_or_si128(hit, _mm_cmpeq_epi8(x, _mm_set1_epi8(Set)))), ...);
        if (const unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(hit)))
            return p + __builtin_ctz(bits);
        p += 16;
    }
#endif
    while (p < end && ((*p != Set) && ...))
        p++;
    return p;
}

inline const char* SkipWs(const char* p)
{
    while (IsWs(*p))
        p++;
    return p;
}

// "</name>" for a tag name of n characters (at most kTagNameMax); returns its length.
size_t FormEndTag(const char* name, size_t n, char (&out)[kTagNameSize + 4])
{
    out[0] = '<';
    out[1] = '/';
    memcpy(out + 2, name, n);
    out[n + 2] = '>';
    out[n + 3] = '\0';
    return n + 3;
}

// Whether p begins with the n characters of prefix, which holds no NUL among them. Most calls
// fail within a character or two, so a plain loop beats a call into strncmp; it stops at p's NUL
// as that never equals a prefix character.
inline bool StartsWith(const char* p, const char* prefix, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] != prefix[i])
            return false;
    return true;
}

// Whether [p, end) contains the n characters of s. Searched from the end: the text is mostly one
// document whose end tag is what is looked for, so the search stops near where it starts.
bool ContainsFromEnd(const char* p, const char* end, const char* s, size_t n)
{
    if (n == 0 || static_cast<size_t>(end - p) < n)
        return n == 0;
    for (const char* last = end - n;;) {  // last: the latest place a match may begin
        const void* hit = memrchr(p, s[0], static_cast<size_t>(last - p) + 1);
        if (!hit)
            return false;
        const char* q = static_cast<const char*>(hit);
        if (memcmp(q, s, n) == 0)
            return true;
        if (q == p)
            return false;
        last = q - 1;
    }
}

// ---------------------------------------------------------------------------------------------
// Writer

struct ElemName;

// Scans a value to be escaped: its length, the length of its escaped form, and whether it holds
// only printable ASCII, TAB, LF and CR (otherwise qrv_xml_text_valid decides whether it can be
// written).
bool ScanValue(const char* value, size_t& len, size_t& out)
{
    len = 0;
    out = 0;
    bool plain = true;
    for (const char* p = value; *p; p++, len++) {
        switch (*p) {
        case '<': case '>': out += 4; break;
        case '&': out += 5; break;
        case '"': out += 6; break;
        default:
            out += 1;
            if (static_cast<unsigned char>(*p) < 0x20 || static_cast<unsigned char>(*p) >= 0x7F)
                plain = false;
            break;
        }
    }
    return plain;
}

class Writer {
public:
    Writer(FILE* file, char** pos, size_t* size) : m_file(file), m_pos(pos), m_size(size)
    {
        m_mode = pos && *pos ? Mode::Buffer : file ? Mode::File : Mode::Count;
    }
    // Writes into inline_buf while the text and its NUL fit there, then into a heap block that
    // grows as needed (Take hands it over).
    Writer(char* inline_buf, size_t inline_size)
        : m_file(nullptr), m_pos(nullptr), m_size(nullptr), m_mode(Mode::Grow), m_out(inline_buf),
          m_cap(inline_buf ? inline_size : 0), m_inline(inline_buf)
    {
    }
    ~Writer()
    {
        free(m_big);
        if (m_out != m_inline)
            free(m_out);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    bool Failed() const { return m_failed; }

    // The grown text (NUL-terminated) and its length; the caller owns it unless it is the inline
    // buffer.
    char* Take(size_t& len)
    {
        if (m_failed || !m_out)
            return nullptr;
        m_out[m_len] = '\0';
        len = m_len;
        char* out = m_out;
        m_out = m_inline;
        return out;
    }

    void Put(const char* s, size_t n)
    {
        if (m_failed || n == 0)
            return;
        if (m_mode == Mode::Count) {
            *m_size += n;
            return;
        }
        if (m_mode == Mode::File) {
            if (fwrite(s, 1, n, m_file) != n)
                m_failed = true;
            return;
        }
        char* at = Room(n);
        if (!at)
            return;
        memcpy(at, s, n);
        Advance(n);
    }
    void Put(const char* s) { Put(s, strlen(s)); }

    void Indent(int depth)
    {
        static const char kTabs[] = "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";
        for (size_t left = static_cast<size_t>(depth); left > 0;) {
            size_t n = std::min(left, sizeof(kTabs) - 1);
            Put(kTabs, n);
            left -= n;
        }
    }

    void PutId(uint32_t id)
    {
        char num[16];
        int n = snprintf(num, sizeof(num), "%u", id);
        Put(num, static_cast<size_t>(n));
    }

    // Writes value escaped, cut like an escape into a 256 KiB buffer. A value whose escaped form
    // fits is escaped straight into the output; only a longer one goes through a scratch buffer.
    //
    // A value that is not UTF-8 text XML allows (qrv_xml_text_valid) is never written raw, as it
    // would make the whole document unreadable: it is refused, logged, and written empty.
    void PutEscaped(const char* value)
    {
        size_t len;
        size_t need;
        const bool plain = ScanValue(value, len, need);
        need++;  // with the NUL
        if (!plain && !qrv_xml_text_valid(value)) {
            KA_LOG_ERROR("XML writer: refused a value holding a character XML does not allow: "
                         "%s\r\n",
                         value);
            return;
        }
        if (need > kTextBufSize) {
            PutCut(value, need);
            return;
        }
        if (need - 1 == len) {  // nothing to escape
            Put(value, len);
            return;
        }
        if (m_failed)
            return;
        if (m_mode == Mode::Count) {
            *m_size += need - 1;
            return;
        }
        if (m_mode == Mode::File) {
            PutCut(value, need);
            return;
        }
        char* at = Room(need - 1);
        if (!at)
            return;
        qrv_xml_escape(value, at, need);
        Advance(need - 1);
    }

    int PrintTop(qrv_obj* top);
    int PrintElem(const char* key, qrv_obj* obj, int depth);
    int PrintElemPieces(const char* key, qrv_obj* obj, int depth);
    void CloseLine(const ElemName& name, int depth);

    // Room for a piece of n bytes written in one go: where to write it, or null when it is only
    // counted (count mode) or the write has failed. Commit it once written.
    char* Begin(size_t n)
    {
        if (m_failed)
            return nullptr;
        if (m_mode == Mode::Count) {
            *m_size += n;
            return nullptr;
        }
        if (m_mode == Mode::File)
            return Scratch(n);
        return Room(n);
    }
    void Commit(char* at, size_t n)
    {
        if (m_mode != Mode::File)
            Advance(n);
        else if (fwrite(at, 1, n, m_file) != n)
            m_failed = true;
    }
    // Writes (or counts) a piece of n bytes that fill writes at the place it is handed.
    template <class Fill>
    void Piece(size_t n, Fill fill)
    {
        if (char* at = Begin(n)) {
            fill(at);
            Commit(at, n);
        }
    }

private:
    enum class Mode { File, Buffer, Count, Grow };

    // Room for n bytes and a NUL at the end of the output (Buffer and Grow modes), or null after
    // marking the write failed.
    char* Room(size_t n)
    {
        if (m_mode == Mode::Buffer) {
            if (n >= *m_size) {  // the piece and its NUL must fit
                m_failed = true;
                return nullptr;
            }
            return *m_pos;
        }
        if (m_len + n + 1 > m_cap) {
            size_t cap = std::max<size_t>(m_cap * 2, 64 * 1024);
            while (cap < m_len + n + 1)
                cap *= 2;
            char* grown = static_cast<char*>(m_out == m_inline ? malloc(cap) : realloc(m_out, cap));
            if (!grown) {
                m_failed = true;
                return nullptr;
            }
            if (m_out == m_inline && m_len)
                memcpy(grown, m_out, m_len);
            m_out = grown;
            m_cap = cap;
        }
        return m_out + m_len;
    }
    void Advance(size_t n)
    {
        if (m_mode == Mode::Buffer) {
            (*m_pos)[n] = '\0';
            *m_pos += n;
            *m_size -= n;
        } else {
            m_len += n;
        }
    }

    // A scratch area of size bytes, or null after marking the write failed (logged).
    char* Scratch(size_t size)
    {
        if (size <= sizeof(m_small))
            return m_small;
        if (size > m_bigSize) {
            char* grown = static_cast<char*>(realloc(m_big, size));
            if (!grown) {
                KA_LOG_ERROR("%s", kWorkAreaFailed);
                m_failed = true;
                return nullptr;
            }
            m_big = grown;
            m_bigSize = size;
        }
        return m_big;
    }

    // Escapes through the scratch buffer, cut to what fits in kTextBufSize with its NUL.
    void PutCut(const char* value, size_t need)
    {
        size_t size = std::min(need, kTextBufSize);
        char* buf = Scratch(size);
        if (!buf)
            return;
        qrv_xml_escape(value, buf, size);
        Put(buf, need <= size ? need - 1 : strlen(buf));
    }

    void PutAttrs(const qrv_obj* obj, const char* before, const char* after);

    FILE* m_file;
    char** m_pos;
    size_t* m_size;
    Mode m_mode;
    bool m_failed = false;
    char* m_out = nullptr;  // Grow mode: the text so far (m_len bytes) in m_cap bytes
    size_t m_len = 0;
    size_t m_cap = 0;
    char* m_inline = nullptr;
    char m_small[512];
    char* m_big = nullptr;
    size_t m_bigSize = 0;
};

// Element name of a key: for the attribute form, the part before the first "___" when there is
// one; otherwise the key, or "Number<key>" when it begins with a digit. Cut to 127 characters.
struct ElemName {
    bool number;      // "Number" comes first
    const char* key;  // then len bytes of the key
    size_t len;
    size_t Size() const { return (number ? 6 : 0) + len; }
};

ElemName NameOf(const char* key, bool strip_repeat)
{
    size_t n = 0;
    bool rep = false;
    for (; key[n]; n++)
        if (strip_repeat && key[n] == '_' && key[n + 1] == '_' && key[n + 2] == '_') {
            rep = true;
            break;
        }
    const bool number = !rep && *key >= '0' && *key <= '9';
    return {number, key, std::min(n, kElemNameSize - 1 - (number ? 6 : 0))};
}

template <size_t N>
inline char* Lit(char* d, const char (&text)[N])
{
    memcpy(d, text, N - 1);
    return d + N - 1;
}

inline char* NameOut(char* d, const ElemName& name)
{
    if (name.number)
        d = Lit(d, "Number");
    return qrv_copy_short(d, name.key, name.len);
}

// A value as the writer puts it out: len bytes of text that escape to out bytes.
struct EscValue {
    const char* text;
    size_t len;
    size_t out;
};

// Measures a value for writing in one piece. False when it has to go the piecewise way: its
// escaped form is cut there, or it holds a character XML does not allow, which is refused and
// logged there.
bool MeasureValue(const char* value, EscValue& v)
{
    size_t len;
    size_t out;
    const bool plain = ScanValue(value, len, out);
    if ((!plain && !qrv_xml_text_valid(value)) || out + 1 > kTextBufSize)
        return false;
    v = {value, len, out};
    return true;
}

// Writes a measured value escaped as qrv_xml_escape does.
char* EscapedOut(char* d, const EscValue& v)
{
    if (v.out == v.len)
        return qrv_copy_short(d, v.text, v.len);
    for (const char* p = v.text; p < v.text + v.len; p++) {
        switch (*p) {
        case '<': d = Lit(d, "&lt;"); break;
        case '>': d = Lit(d, "&gt;"); break;
        case '&': d = Lit(d, "&amp;"); break;
        case '"': d = Lit(d, "&quot;"); break;
        default: *d++ = *p; break;
        }
    }
    return d;
}

// The attributes of an element as written in one piece, in table order.
constexpr int kLineAttrs = 24;
struct LineAttrs {
    int n = 0;
    const char* key[kLineAttrs];
    size_t key_len[kLineAttrs];
    EscValue value[kLineAttrs];
    size_t size = 0;  // bytes of all of them: ' ' key '="' value '"' each
};

// Measures an element's attributes; false when they have to be written piecewise.
bool MeasureAttrs(const qrv_obj* obj, LineAttrs& out)
{
    qrv_obj_attr_iter it;
    qrv_obj_attr_iter_init(&it, obj);
    while (qrv_hash_entry* e = qrv_obj_attr_iter_next(&it)) {
        if (out.n == kLineAttrs)
            return false;
        const char* key = reinterpret_cast<const char*>(qrv_hash_entry_key(e));
        const size_t key_len = strlen(key);
        if (!MeasureValue(static_cast<const char*>(qrv_hash_entry_value(e)), out.value[out.n]))
            return false;
        out.key[out.n] = key;
        out.key_len[out.n] = key_len;
        out.size += 4 + key_len + out.value[out.n].out;
        out.n++;
    }
    return true;
}

void Writer::PutAttrs(const qrv_obj* obj, const char* before, const char* after)
{
    qrv_obj_attr_iter it;
    qrv_obj_attr_iter_init(&it, obj);
    while (qrv_hash_entry* e = qrv_obj_attr_iter_next(&it)) {
        Put(before);
        Put(reinterpret_cast<const char*>(qrv_hash_entry_key(e)));
        Put("=\"", 2);
        PutEscaped(static_cast<const char*>(qrv_hash_entry_value(e)));
        Put(after);
    }
}

int Writer::PrintTop(qrv_obj* top)
{
    const char* name = top->m_value ? top->m_value : "";
    if (top->m_attrs) {
        Put("<", 1);
        Put(name);
        Put(" ", 1);
        PutAttrs(top, "", "\" ");
        Put(">\n", 2);
    } else {
        Put("<", 1);
        Put(name);
        Put(">\n", 2);
    }
    qrv_obj_iter it{top, top->m_first};
    const char* key;
    qrv_obj* child;
    while (qrv_obj_iter_next(&it, &key, &child) == 0)
        if (PrintElem(key, child, 1) != 0)
            return -1;
    Put("</", 2);
    Put(name);
    Put(">\n", 2);
    return m_failed ? -1 : 0;
}

// Writes an element piece by piece: the forms and values that PrintElem does not write in one go.
int Writer::PrintElemPieces(const char* key, qrv_obj* obj, int depth)
{
    if (!obj)
        return -1;
    Indent(depth);
    bool has_children = obj->m_first != nullptr;
    char elem[kElemNameSize];
    if (key && (has_children || StartsWith(key, "entry___", 8) || StartsWith(key, "Prod", 4))) {
        *NameOut(elem, NameOf(key, true)) = '\0';
        Put("<", 1);
        Put(elem);
        if (obj->m_value && *obj->m_value) {
            Put(" name=\"", 7);
            PutEscaped(obj->m_value);
            Put("\"", 1);
        }
        if (obj->m_id != QRV_OBJ_NO_ID) {
            Put(" id=\"", 5);
            PutId(obj->m_id);
            Put("\"", 1);
        }
        if (qrv_obj_has_attrs(obj))
            PutAttrs(obj, " ", "\"");
        if (!has_children) {
            Put("/>\n", 3);
            return 0;
        }
        Put(">\n", 2);
        qrv_obj_iter it{obj, obj->m_first};
        const char* child_key;
        qrv_obj* child;
        while (qrv_obj_iter_next(&it, &child_key, &child) == 0)
            PrintElem(child_key, child, depth + 1);  // a child's failure does not stop its siblings
        CloseLine(NameOf(key, true), depth);
        return 0;
    }

    const char* value = obj->m_value ? obj->m_value : "";
    if (key && StartsWith(key, "member___", 9)) {
        Put("<member>", 8);
        PutEscaped(value);
        Put("</member>\n", 10);
        return 0;
    }
    if (!key)
        return -1;
    *NameOut(elem, NameOf(key, false)) = '\0';
    Put("<", 1);
    Put(elem);
    if (*value) {
        Put(">", 1);
        PutEscaped(value);
        Put("</", 2);
        Put(elem);
        Put(">\n", 2);
    } else {
        Put("/>\n", 3);
    }
    return 0;
}

inline char* TabsOut(char* d, int depth)
{
    memset(d, '\t', static_cast<size_t>(depth));
    return d + depth;
}

// The end tag line of an element with children.
void Writer::CloseLine(const ElemName& name, int depth)
{
    Piece(static_cast<size_t>(depth) + 4 + name.Size(), [&](char* d) {
        d = TabsOut(d, depth);
        d = Lit(d, "</");
        d = NameOut(d, name);
        Lit(d, ">\n");
    });
}

// Writes one child element and its children: each line is measured, then written (or counted)
// in one piece. Forms and values that need more (a missing key, a value to cut or to refuse, a
// great many attributes) go through PrintElemPieces, which writes the same text.
int Writer::PrintElem(const char* key, qrv_obj* obj, int depth)
{
    if (!obj || !key)
        return PrintElemPieces(key, obj, depth);
    const bool has_children = obj->m_first != nullptr;
    const size_t tabs = static_cast<size_t>(depth);
    if (has_children || StartsWith(key, "entry___", 8) || StartsWith(key, "Prod", 4)) {
        const ElemName name = NameOf(key, true);
        const bool has_value = obj->m_value && *obj->m_value;
        EscValue value{};
        if (has_value && !MeasureValue(obj->m_value, value))
            return PrintElemPieces(key, obj, depth);
        char id[16];
        size_t id_len = 0;
        if (obj->m_id != QRV_OBJ_NO_ID)
            id_len = static_cast<size_t>(snprintf(id, sizeof(id), "%u", obj->m_id));
        LineAttrs attrs;
        if (qrv_obj_has_attrs(obj) && !MeasureAttrs(obj, attrs))
            return PrintElemPieces(key, obj, depth);
        const size_t n = tabs + 1 + name.Size() + (has_value ? 8 + value.out : 0) +
                         (id_len ? 6 + id_len : 0) + attrs.size + (has_children ? 2 : 3);
        Piece(n, [&](char* d) {
            d = TabsOut(d, depth);
            *d++ = '<';
            d = NameOut(d, name);
            if (has_value) {
                d = Lit(d, " name=\"");
                d = EscapedOut(d, value);
                *d++ = '"';
            }
            if (id_len) {
                d = Lit(d, " id=\"");
                d = qrv_copy_short(d, id, id_len);
                *d++ = '"';
            }
            for (int i = 0; i < attrs.n; i++) {
                *d++ = ' ';
                d = qrv_copy_short(d, attrs.key[i], attrs.key_len[i]);
                d = Lit(d, "=\"");
                d = EscapedOut(d, attrs.value[i]);
                *d++ = '"';
            }
            if (has_children)
                Lit(d, ">\n");
            else
                Lit(d, "/>\n");
        });
        if (!has_children)
            return 0;
        // A child's failure does not stop its siblings.
        for (qrv_obj_key* k = obj->m_first; k; k = k->m_next)
            PrintElem(k->m_key, k->m_child, depth + 1);
        CloseLine(name, depth);
        return 0;
    }

    EscValue value{};
    if (!MeasureValue(obj->m_value ? obj->m_value : "", value))
        return PrintElemPieces(key, obj, depth);
    if (StartsWith(key, "member___", 9)) {
        Piece(tabs + 18 + value.out, [&](char* d) {
            d = TabsOut(d, depth);
            d = Lit(d, "<member>");
            d = EscapedOut(d, value);
            Lit(d, "</member>\n");
        });
        return 0;
    }
    const ElemName name = NameOf(key, false);
    const size_t n = value.len ? tabs + 6 + 2 * name.Size() + value.out : tabs + 4 + name.Size();
    Piece(n, [&](char* d) {
        d = TabsOut(d, depth);
        *d++ = '<';
        d = NameOut(d, name);
        if (value.len) {
            *d++ = '>';
            d = EscapedOut(d, value);
            d = Lit(d, "</");
            d = NameOut(d, name);
            Lit(d, ">\n");
        } else {
            Lit(d, "/>\n");
        }
    });
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Reader

enum class TagKind {
    EmptyNoAttr,  // <name/>
    EmptyAttr,    // <name .../>
    Markup,       // begin tag followed by an element
    Text,         // begin tag followed by character data
};

// An attribute value of the begin tag being read: in the text itself when it holds no entity,
// else decoded into the reader's value store.
struct ValueRef {
    const char* text;  // null: the value lies in the value store at off
    uint32_t off;
    uint32_t len;
};

// An attribute of the begin tag being read; its name lies in the text.
struct AttrSlot {
    const char* name;
    size_t name_len;
    ValueRef value;
};

// Copies of element names in the tree's arena, so that elements of one name (the same fields
// of every entry of a list, say) share one copy.
constexpr int kKeptNames = 8;
struct KeptName {
    char* text;
    size_t len;
};


// The attribute names of the begin tag whose attributes were stored last, and their table order.
struct AttrLayout {
    int n = 0;  // the entries below that are set
    size_t len[kMaxAttrs];
    char names[kMaxAttrs][kAttrNameMax + 1];
    uint8_t order[kMaxAttrs];
    int kept = 0;
};

class Reader {
public:
    Reader(qrv_alloc_stats* stats, const char* text, char* err)
        : m_stats(stats), m_end(text + strlen(text)), m_err(err)
    {
        m_err[0] = '\0';
    }

    qrv_objdb* Read(const char* text, uint32_t nbuckets);

private:
    bool HasError() const { return m_errLen > 0; }
    void Error(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    const char* Decode(const char* s, const char* e, std::string& out, size_t cap);
    const char* SkipDecl(const char* p, size_t kept);
    const char* SkipComment(const char* p);
    const char* ParseAttr(const char* p, AttrSlot& attr, bool& consumed);
    const char* ParseBeginTag(const char* p, TagKind& kind);
    const char* ParseElem(const char* p, qrv_obj* parent, const char* name, size_t name_len,
                          int depth, bool& closed);
    const char* ReadTextElement(const char* p, qrv_obj* parent, int depth, bool& closed);
    void AddText(qrv_obj* parent, const char* name, size_t name_len, const char* s,
                 const char* e, bool amp);
    qrv_objdb* ReadRoot(const char*& p, uint32_t nbuckets);
    bool AttrSeen(const AttrSlot& attr) const;
    const char* Value(const ValueRef& v) const { return v.text ? v.text : m_values.data() + v.off; }
    bool SetAttrs(qrv_obj* obj);
    qrv_obj* AttachTagObject(qrv_obj* parent);
    char* NameCopy(const char* name, size_t len);
    void LogStackOverflow(const char* p) { KA_LOG_ERROR("stack overflow in XML file: %s\r\n", p); }
    void EndTagInvalid();
    void EndTagNotFound(const char* end_tag);

    qrv_alloc_stats* m_stats;
    const char* m_end;  // the text's NUL
    char* m_err;
    size_t m_errLen = 0;
    qrv_arena* m_arena = nullptr;  // the arena of the tree being read
    KeptName m_kept[kKeptNames] = {};
    int m_keptNext = 0;
    int m_keptLast = 0;  // the copy found or made last
    AttrLayout m_layout;

    // The begin tag being read.
    char m_tagName[kTagNameSize] = {};
    size_t m_tagLen = 0;
    uint32_t m_tagId = QRV_OBJ_NO_ID;
    bool m_hasNameAttr = false;
    bool m_dupAttr = false;  // the begin tag named an attribute twice
    bool m_idSeen = false;
    ValueRef m_nameAttr = {};
    int m_nattrs = 0;
    AttrSlot m_attrs[kMaxAttrs + 1];
    std::string m_values;  // attribute values that needed decoding

    int m_textLevel = 0;  // text elements open inside text elements
    std::string m_text;   // character data being decoded; also takes skipped declarations
};

void Reader::Error(const char* fmt, ...)
{
    char msg[2 * QRV_OBJ_XML_ERR_SIZE];
    memcpy(msg, "Error: ", 7);
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(msg + 7, sizeof(msg) - 7, fmt, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) + 7 >= sizeof(msg))
        return;
    size_t len = static_cast<size_t>(n) + 7;
    // Appended only whole, and only while one byte stays spare behind the NUL.
    if (m_errLen + len + 1 > QRV_OBJ_XML_ERR_SIZE - 1)
        return;
    memcpy(m_err + m_errLen, msg, len + 1);
    m_errLen += len;
}

void Reader::EndTagInvalid()
{
    KA_LOG_ERROR("end tag is invalid.  There may be missing '<' or '>'\r\n");
    Error("end_tag is invalid. There may be missing '<' or '>'\n");
}

void Reader::EndTagNotFound(const char* end_tag)
{
    KA_LOG_ERROR("end tag %s not found\r\n", end_tag);
    Error("end tag %s not found\n", end_tag);
}

// Appends [s, e) to out, decoding the five predefined entities; at most cap bytes are kept and
// the rest is consumed and dropped. Returns e.
const char* Reader::Decode(const char* s, const char* e, std::string& out, size_t cap)
{
    static const struct {
        const char* text;
        size_t len;
        char c;
    } kEntities[] = {{"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&amp;", 5, '&'},
                     {"&apos;", 6, '\''}, {"&quot;", 6, '"'}};
    const size_t base = out.size();
    bool overflowed = false;
    while (s < e) {
        const char* amp = static_cast<const char*>(memchr(s, '&', static_cast<size_t>(e - s)));
        const char* run_end = amp ? amp : e;
        size_t run = static_cast<size_t>(run_end - s);
        size_t room = cap - (out.size() - base);
        if (run > room) {
            run = room;
            overflowed = true;
        }
        out.append(s, run);
        if (!amp)
            break;
        // An entity holds none of the delimiters ('<', '>', '"'), so a match never runs past e.
        char c = '&';
        size_t len = 1;
        for (const auto& ent : kEntities)
            if (StartsWith(amp, ent.text, ent.len)) {
                c = ent.c;
                len = ent.len;
                break;
            }
        if (out.size() - base < cap)
            out.push_back(c);
        else
            overflowed = true;
        s = amp + len;
    }
    if (overflowed)
        KA_LOG_ERROR("value overflowed\r\n");
    return e;
}

// Drops a declaration or DOCTYPE up to its '>' and the white space after it.
const char* Reader::SkipDecl(const char* p, size_t kept)
{
    const char* gt = static_cast<const char*>(memchr(p, '>', static_cast<size_t>(m_end - p)));
    const char* e = gt ? gt : m_end;
    m_text.clear();
    Decode(p + 1, e, m_text, kept);
    return gt ? SkipWs(gt + 1) : m_end;
}

const char* Reader::SkipComment(const char* p)
{
    p = SkipWs(p);
    if (!StartsWith(p, "<!--", 4))
        return p;
    const char* close = strstr(p + 4, "-->");
    if (!close) {
        Error("Missing end of comment!\n");
        return m_end;
    }
    return SkipWs(close + 3);
}

// Reads one attribute into attr: its name (empty when no attribute starts here, and then
// consumed is false) and its value, left in the text unless it holds an entity.
const char* Reader::ParseAttr(const char* p, AttrSlot& attr, bool& consumed)
{
    attr.name_len = 0;
    consumed = false;
    p = SkipWs(p);
    if (*p == '>' || *p == '/' || *p == '\0')
        return p;
    consumed = true;
    const char* s = p;
    while (!Is(*p, kKeyEndClass))
        p++;
    size_t n = static_cast<size_t>(p - s);
    if (n > kAttrNameMax) {
        Error("Key size %u exceed max %u\n", static_cast<unsigned>(kAttrNameMax),
              static_cast<unsigned>(kAttrNameMax));
        Error("Key '%.*s' too long!\n", static_cast<int>(kAttrNameMax), s);
        return p;
    }
    attr.name = s;
    attr.name_len = n;
    if (*p == '>' || *p == '\0') {
        Error("key '%.*s' not complete!\n", static_cast<int>(n), s);
        return p;
    }
    while (*p == ' ' || *p == '=')
        p++;
    if (*p == '"')
        p++;
    const char* v = p;
    bool amp = false;  // whether the value holds an entity to decode
    while (*(p = FindFirst<'"', '>', '&'>(p, m_end)) == '&') {
        amp = true;
        p++;
    }
    size_t vn = static_cast<size_t>(p - v);
    if (vn > kAttrValueMax) {
        Error("Value size %u exceed max %u\n", static_cast<unsigned>(kAttrValueMax),
              static_cast<unsigned>(kAttrValueMax));
        Error("Value '%.*s' too long!\n", static_cast<int>(kAttrValueMax), v);
        return p;
    }
    if (*p == '\0') {
        Error("Value '%.*s' not complete!\n", static_cast<int>(vn), v);
        return p;
    }
    if (!amp) {
        attr.value = {v, 0, static_cast<uint32_t>(vn)};
    } else {
        size_t at = m_values.size();
        Decode(v, p, m_values, kAttrValueMax);
        attr.value = {nullptr, static_cast<uint32_t>(at),
                      static_cast<uint32_t>(m_values.size() - at)};
        m_values.push_back('\0');
    }
    return SkipWs(p + 1);  // past the closing '"' (or '>')
}

inline bool NameIs(const AttrSlot& attr, const char* name, size_t len)
{
    return attr.name_len == len && qrv_equal_short(attr.name, name, len);
}

const char* Reader::ParseBeginTag(const char* p, TagKind& kind)
{
    m_nattrs = 0;
    m_tagName[0] = '\0';
    m_tagLen = 0;
    m_hasNameAttr = false;
    m_dupAttr = false;
    m_idSeen = false;
    m_tagId = QRV_OBJ_NO_ID;
    m_values.clear();
    kind = TagKind::Text;

    while (*p == '<')
        p++;
    const char* s = p;
    while (!Is(*p, kTagEndClass))
        p++;
    size_t n = static_cast<size_t>(p - s);
    if (n > kTagNameMax || *p == '\0') {
        KA_LOG_ERROR("Failed to parse begin tag\r\n");
        Error("Failed to parse begin tag\n");
        return p;
    }
    *qrv_copy_short(m_tagName, s, n) = '\0';
    m_tagLen = n;

    if (*p == '>') {
        bool empty = n > 0 && m_tagName[n - 1] == '/';
        if (empty)
            m_tagName[--m_tagLen] = '\0';
        p = SkipWs(p + 1);
        if (empty) {
            kind = TagKind::EmptyNoAttr;
        } else if (*p == '<') {
            kind = TagKind::Markup;
            p = SkipComment(p);
        }
        return p;
    }

    for (;;) {
        // Read into the next free slot (the spare one past the last when all are taken), so that
        // an attribute to keep needs no copy.
        AttrSlot& attr = m_attrs[m_nattrs];
        bool consumed;
        p = ParseAttr(p, attr, consumed);
        if (HasError() || *p == '\0')
            return p;
        if (attr.name_len != 0 && AttrSeen(attr))
            m_dupAttr = true;
        if (NameIs(attr, "name", 4)) {
            m_hasNameAttr = true;
            m_nameAttr = attr.value;
        } else if (NameIs(attr, "id", 2)) {
            // The value ends at a delimiter that is no digit, so the conversion stops within it.
            long long v = strtoll(Value(attr.value), nullptr, 10);
            v = std::clamp<long long>(v, INT32_MIN, INT32_MAX);
            m_tagId = static_cast<uint32_t>(static_cast<int32_t>(v));
            m_idSeen = true;
        } else if (attr.name_len != 0) {
            if (m_nattrs == kMaxAttrs) {
                KA_LOG_ERROR("Too many tag attriutes!\r\n");
                Error("Too many tag attributes!\n");
                return p;
            }
            m_nattrs++;
        }
        if (p[0] == '/' && p[1] == '>') {
            kind = TagKind::EmptyAttr;
            return SkipWs(p + 2);
        }
        if (*p == '>') {
            p = SkipWs(p + 1);
            kind = *p == '<' ? TagKind::Markup : TagKind::Text;
            return p;
        }
        if (!consumed) {  // a '/' not followed by '>': nothing more can be read from this tag
            KA_LOG_ERROR("Failed to parse begin tag\r\n");
            Error("Failed to parse begin tag\n");
            return p;
        }
    }
}

// Whether the begin tag being read named this attribute before.
bool Reader::AttrSeen(const AttrSlot& attr) const
{
    if (NameIs(attr, "name", 4))
        return m_hasNameAttr;
    if (NameIs(attr, "id", 2))
        return m_idSeen;
    for (int i = 0; i < m_nattrs; i++)
        if (NameIs(m_attrs[i], attr.name, attr.name_len))
            return true;
    return false;
}

// Stores the tag's attributes other than "name" and "id" as obj's attributes. Their table order
// is worked out when the names differ from those of the tag stored before; a list's elements
// repeat their names, so they are ordered once.
bool Reader::SetAttrs(qrv_obj* obj)
{
    if (m_dupAttr)
        obj->m_flags |= QRV_OBJ_FLAG_DUP_ATTR;
    if (m_nattrs == 0)
        return true;
    qrv_obj_attr_text attrs[kMaxAttrs];
    bool same = m_nattrs == m_layout.n;
    for (int i = 0; i < m_nattrs; i++) {
        const AttrSlot& a = m_attrs[i];
        attrs[i] = {a.name, a.name_len, Value(a.value), a.value.len, 0};
        same = same && a.name_len == m_layout.len[i] &&
               qrv_equal_short(m_layout.names[i], a.name, a.name_len);
    }
    if (!same) {
        for (int i = 0; i < m_nattrs; i++) {
            // Kept with its NUL, as the table hashes a key.
            *qrv_copy_short(m_layout.names[i], attrs[i].name, attrs[i].name_len) = '\0';
            m_layout.len[i] = attrs[i].name_len;
            attrs[i].name_hash =
                qrv_hash_func(m_layout.names[i], static_cast<uint32_t>(attrs[i].name_len + 1));
        }
        m_layout.n = m_nattrs;
        m_layout.kept = qrv_obj_attr_order(attrs, m_nattrs, m_layout.order);
    }
    if (qrv_obj_set_attr_list(obj, attrs, m_layout.order, m_layout.kept) != 0) {
        KA_LOG_ERROR("Failed to insert tag attribute\r\n");
        Error("Fail to insert tag attribute\n");
        return false;
    }
    return true;
}

// The tree's copy of an element name, shared by the elements of that name; null when it cannot
// be made (the object then copies the name itself).
char* Reader::NameCopy(const char* name, size_t len)
{
    // The name of the element before, or the one kept after it: a list repeats one name, and
    // the fields of a list's entries come in the order their names were first kept.
    for (int i : {m_keptLast, (m_keptLast + 1) % kKeptNames}) {
        const KeptName& k = m_kept[i];
        if (k.len == len && k.text && qrv_equal_short(k.text, name, len)) {
            m_keptLast = i;
            return k.text;
        }
    }
    for (int i = 0; i < kKeptNames; i++) {
        const KeptName& k = m_kept[i];
        if (k.len == len && k.text && qrv_equal_short(k.text, name, len)) {
            m_keptLast = i;
            return k.text;
        }
    }
    auto* copy = static_cast<char*>(qrv_arena_alloc(m_arena, len + 1));
    if (!copy)
        return nullptr;
    *qrv_copy_short(copy, name, len) = '\0';
    m_keptLast = m_keptNext;
    m_kept[m_keptNext] = {copy, len};
    m_keptNext = (m_keptNext + 1) % kKeptNames;
    return copy;
}

// Makes the object of the begin tag just read and attaches it to parent.
qrv_obj* Reader::AttachTagObject(qrv_obj* parent)
{
    const char* value = m_hasNameAttr ? Value(m_nameAttr) : "";
    const size_t value_len = m_hasNameAttr ? m_nameAttr.len : 0;
    qrv_obj* obj = qrv_obj_construct_under_n(parent, value, value_len, m_tagId, m_tagName,
                                             m_tagLen, NameCopy(m_tagName, m_tagLen));
    if (!obj) {
        KA_LOG_ERROR("qrv_obj_construct('%s') failed\r\n", m_tagName);
        return nullptr;
    }
    if (!SetAttrs(obj) || !qrv_obj_add_child_n(parent, m_tagName, m_tagLen, obj)) {
        qrv_obj_destruct(obj);
        return nullptr;
    }
    return obj;
}

// Attaches to parent a child named name whose value is the character data [s, e), decoded and
// cut to a text buffer, unless that leaves only white space. amp tells whether the data holds a
// '&'.
void Reader::AddText(qrv_obj* parent, const char* name, size_t name_len, const char* s,
                     const char* e, bool amp)
{
    const char* value = s;
    size_t len = static_cast<size_t>(e - s);
    if (len > kTextBufSize - 1 || amp) {
        m_text.clear();
        Decode(s, e, m_text, kTextBufSize - 1);
        // Only a cut text can be blank where the whole was not.
        if (m_text.find_first_not_of(" \t\n\r\v\f") == std::string::npos)
            return;
        value = m_text.data();
        len = m_text.size();
    }
    qrv_obj* obj = qrv_obj_construct_under_n(parent, value, len, QRV_OBJ_NO_ID, name, name_len,
                                             NameCopy(name, name_len));
    if (!obj) {
        KA_LOG_ERROR("qrv_obj_construct(%.*s) failed\r\n", static_cast<int>(len), value);
        return;
    }
    if (!qrv_obj_add_child_n(parent, name, name_len, obj))
        qrv_obj_destruct(obj);
}

// Reads a text element whose begin tag was just read, p being at its character data, and
// attaches that data to parent as a child named after the element (its attributes, "name"
// and "id" are not kept). The common case, data ended by the element's end tag, is read here;
// anything else (mixed content) goes through ParseElem. Returns the position after the
// element's end tag, or where the read stopped (or null) when closed is false.
const char* Reader::ReadTextElement(const char* p, qrv_obj* parent, int depth, bool& closed)
{
    const size_t n = m_tagLen;
    bool amp = false;
    const char* lt = p;
    while (*(lt = FindFirst<'<', '&'>(lt, m_end)) == '&') {
        amp = true;
        lt++;
    }
    if (depth + 1 <= kMaxDepth && *lt == '<' && lt[1] == '/' && StartsWith(lt + 2, m_tagName, n) &&
        lt[2 + n] == '>') {
        // The data begins with a character other than white space, so it is never blank.
        AddText(parent, m_tagName, n, p, lt, amp);
        closed = true;
        return SkipComment(SkipWs(lt + n + 3));
    }
    char name[kTagNameSize];
    memcpy(name, m_tagName, sizeof(name));
    m_textLevel++;
    const char* q = ParseElem(p, parent, name, n, depth + 1, closed);
    m_textLevel--;
    return q;
}

// Reads the content of the element name, whose children go to parent, up to and including its
// end tag. Returns the position where the read stopped, or null; closed tells whether it
// stopped after the end tag (otherwise the error text says why, or the text ended).
const char* Reader::ParseElem(const char* p, qrv_obj* parent, const char* name,
                              size_t name_len, int depth, bool& closed)
{
    closed = false;
    if (depth > kMaxDepth) {
        LogStackOverflow(p);
        return nullptr;
    }
    char end_tag[kTagNameSize + 4];
    size_t end_len = FormEndTag(name, name_len, end_tag);
    for (;;) {
        if (StartsWith(p, end_tag, end_len)) {
            closed = true;
            return SkipComment(SkipWs(p + end_len));
        }
        if (name[0] == '\0') {
            LogStackOverflow(p);
            return nullptr;
        }

        const char* lt = *p == '<' ? p : FindFirst<'<'>(p, m_end);
        if (*lt != '<')
            lt = nullptr;
        const char* data_end = lt ? lt : m_end;
        bool blank = true;
        for (const char* c = p; c < data_end && blank; c++)
            blank = IsWs(*c);
        m_nattrs = 0;
        if (!blank) {
            // Leading white space was skipped after the begin tag; trailing white space stays.
            AddText(parent, name, name_len, p, data_end,
                    memchr(p, '&', static_cast<size_t>(data_end - p)) != nullptr);
            p = data_end;
            continue;
        }
        p = data_end;

        TagKind kind;
        p = ParseBeginTag(p, kind);
        if (HasError() || *p == '\0')
            return p;
        if (kind == TagKind::EmptyNoAttr) {
            AddText(parent, m_tagName, m_tagLen, p, p, false);
            continue;
        }
        if (m_tagName[0] == '\0') {
            EndTagInvalid();
            return p;
        }
        if (kind == TagKind::EmptyAttr) {
            if (!AttachTagObject(parent))
                return HasError() ? p : nullptr;
            p = SkipWs(p);
            if (HasError() || *p == '\0')
                return p;
            p = SkipComment(p);
            continue;
        }
        if (kind == TagKind::Markup) {
            qrv_obj* obj = AttachTagObject(parent);
            if (!obj)
                return HasError() ? p : nullptr;
            char child_name[kTagNameSize];
            memcpy(child_name, m_tagName, sizeof(child_name));
            bool child_closed;
            const char* q =
                ParseElem(SkipWs(p), obj, child_name, m_tagLen, depth + 1, child_closed);
            if (!q)
                return nullptr;
            if (HasError() || !child_closed || *q == '\0') {
                EndTagNotFound(end_tag);
                return q;
            }
            p = q;
            continue;
        }
        // A text element: its character data becomes a child of parent named after it.
        if (m_textLevel >= kMaxTextLevel) {
            LogStackOverflow(p);
            return nullptr;
        }
        bool child_closed;
        const char* q = ReadTextElement(p, parent, depth, child_closed);
        if (!q || !child_closed || *q == '\0') {
            EndTagNotFound(end_tag);
            return nullptr;
        }
        if (HasError())
            return q;
        p = q;
    }
}

qrv_objdb* Reader::Read(const char* text, uint32_t nbuckets)
{
    qrv_objdb* result = nullptr;
    bool failed = false;
    const char* p = text;
    while (!failed && p < m_end) {
        p = static_cast<const char*>(memchr(p, '<', static_cast<size_t>(m_end - p)));
        if (!p)
            break;
        if (StartsWith(p, "<?BrightCloud", 13)) {
            p = SkipDecl(p, kBrightCloudKept);
            continue;
        }
        if (StartsWith(p, "<?xml", 5) || StartsWith(p, "<!DOCTYPE", 9)) {
            p = SkipDecl(p, kDeclKept);
            continue;
        }
        qrv_objdb* db = ReadRoot(p, nbuckets);
        if (!db) {
            failed = true;
        } else if (result) {
            // A further top-level element is read like the first, so that its faults still
            // refuse the text, and then released: the first one is the document.
            qrv_objdb_destruct(db);
        } else {
            result = db;
        }
    }
    if (failed && result) {
        qrv_objdb_destruct(result);
        result = nullptr;
    }
    return result;
}

// Reads one top-level element at p into a new database and moves p past it. Null on a fault.
qrv_objdb* Reader::ReadRoot(const char*& p, uint32_t nbuckets)
{
    TagKind kind;
    p = ParseBeginTag(p, kind);
    if (HasError() || *p == '\0') {
        Error("Corrupted XML buffer\n");
        return nullptr;
    }
    char root_name[kTagNameSize];
    memcpy(root_name, m_tagName, sizeof(root_name));
    char end_tag[kTagNameSize + 4];
    const size_t root_len = m_tagLen;
    size_t end_len = FormEndTag(root_name, root_len, end_tag);
    if (!ContainsFromEnd(p, m_end, end_tag, end_len)) {
        KA_LOG_ERROR("Corrupted XML buffer, missing %s\r\n", end_tag);
        return nullptr;
    }
    // The whole tree lives in one arena of the database, freed at once with it.
    (void)nbuckets;
    qrv_objdb* db = qrv_objdb_construct_arena(m_stats, root_name, m_tagId);
    if (!db) {
        KA_LOG_ERROR("qrv_objdb_construct failed!\r\n");
        return nullptr;
    }
    m_arena = db->m_arena;
    for (KeptName& k : m_kept)
        k = {};
    qrv_obj* root = db->m_root;
    if (!SetAttrs(root) || !(root->m_name = qrv_arena_strdup(db->m_arena, root_name))) {
        qrv_objdb_destruct(db);
        return nullptr;
    }
    p = SkipWs(p);
    if (kind == TagKind::EmptyAttr)
        return db;
    bool closed;
    const char* q = ParseElem(p, root, root_name, root_len, 0, closed);
    if (!q || HasError() || !closed) {
        if (q && !HasError())  // the text ended inside the document element
            EndTagNotFound(end_tag);
        qrv_objdb_destruct(db);
        return nullptr;
    }
    p = q;
    return db;
}

}  // namespace

int qrv_obj_xml_do_print_xml(qrv_obj* top, FILE* file, char** pos, size_t* size, int no_header)
{
    if (!top)
        return -1;
    Writer w(file, pos, size);
    if (!no_header)
        w.Put("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    return w.PrintTop(top) == 0 && !w.Failed() ? 0 : -1;
}

int qrv_obj_xml_to_xml_buf(qrv_alloc_stats* stats, qrv_obj* top, int no_header, char* inline_buf,
                           size_t inline_size, char** out, size_t* out_len)
{
    *out = nullptr;
    *out_len = 0;
    if (!top)
        return -1;
    // One pass into the inline buffer, moving to a growing heap block when the text outgrows
    // it: the same text as counting first and then writing, for half the work.
    Writer w(inline_buf, inline_size);
    if (!no_header)
        w.Put("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    if (w.PrintTop(top) != 0 || w.Failed())
        return -1;
    size_t len = 0;
    char* text = w.Take(len);
    if (!text)
        return -1;
    if (text != inline_buf) {
        // The block is the caller's from here on, accounted at the size it is freed with.
        if (char* fitted = static_cast<char*>(realloc(text, len + 1)))
            text = fitted;
        qrv_alloc_account_alloc(stats, len + 1);
    }
    *out = text;
    *out_len = len;
    return 0;
}

qrv_objdb* qrv_obj_xml_from_buf(qrv_alloc_stats* stats, const char* text, uint32_t nbuckets,
                                char* err)
{
    if (!stats || !text || !err)
        return nullptr;
    err[0] = '\0';
    if (!*text)
        return nullptr;
    // The reader's state (about a kilobyte) lives on the stack: no allocation per read, and
    // none that could fail.
    Reader reader(stats, text, err);
    return reader.Read(text, nbuckets);
}

qrv_objdb* qrv_obj_xml_from_file(qrv_alloc_stats* stats, const char* path, uint32_t nbuckets)
{
    char* data = nullptr;
    size_t size = 0;
    if (qrv_file_read(stats, path, &data, &size) != 0)
        return nullptr;
    // The reader's error text is as large as the service's callers make it.
    constexpr size_t kErrSize = 2400;
    static_assert(kErrSize >= QRV_OBJ_XML_ERR_SIZE);
    char* err = static_cast<char*>(qrv_calloc(stats, kErrSize));
    qrv_objdb* db = nullptr;
    if (err) {
        db = qrv_obj_xml_from_buf(stats, data, nbuckets, err);
        if (err[0])
            KA_LOG_ERROR("%s\r\n", err);
        qrv_free(stats, err, kErrSize);
    }
    qrv_free(stats, data, size);
    return db;
}

int qrv_obj_get_yes_no(qrv_obj* obj, const char* name, int default_value)
{
    qrv_obj* child = obj ? qrv_obj_find_tag(obj, name) : nullptr;
    const char* v = child ? qrv_obj_get_value(child) : nullptr;
    if (!v || !*v)
        return default_value;
    if (strcmp(v, "yes") == 0)
        return 1;
    if (strcmp(v, "no") == 0)
        return 0;
    return default_value;
}
