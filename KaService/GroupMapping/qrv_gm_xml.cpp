// Group XML, the groups_info overview, the result digest and the dump files.
#include "KaService/GroupMapping/qrv_gm_xml.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_base64.h"
#include "common/runtime/qrv_buffer.h"
#include "common/runtime/qrv_file.h"
#include "common/runtime/qrv_obj.h"
#include "common/runtime/qrv_obj_xml.h"
#include "common/runtime/qrv_string.h"
#include "common/platform/Paths.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr size_t kEscapeLimit = 2048 - 1;  // a value escaped into a 2,048-byte buffer
constexpr size_t kShortNameSize = 2048;
constexpr size_t kUserNameSize = 1024;
constexpr uint32_t kGroupTableBuckets = 128;
constexpr uint32_t kMaxGroupTableBuckets = 65536;
constexpr size_t kMaxFileDn = 43;
constexpr const char kDumpFolder[] = "groupdump";
constexpr const char kGroupsFile[] = "groups.xml";

void ReleaseBuffer(void* value, uint32_t /*len*/, void* /*arg*/)
{
    qrv_string_buffer* buf;
    memcpy(&buf, value, sizeof buf);
    qrv_string_buffer_destruct(buf);
}

// Bytes that go into the XML as they are: printable ASCII other than the four the escape
// replaces.
constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c)
        t[c] = true;
    for (unsigned char c : {'<', '>', '&', '"'})
        t[c] = false;
    return t;
}();

// Appends a directory value to the XML: escaped, with every byte or character that XML cannot
// carry (control characters, bytes that are no UTF-8) replaced by U+FFFD, so that one user's
// odd name never makes the whole group text unreadable; at most kEscapeLimit bytes, cut before
// a character or entity that does not fit whole.
void Esc(std::string& out, const char* text)
{
    if (!text)
        return;
    // Most names need no escaping: copied whole after one scan.
    const char* p = text;
    while (kPlain[static_cast<unsigned char>(*p)])
        ++p;
    if (!*p && static_cast<size_t>(p - text) <= kEscapeLimit) {
        out.append(text, static_cast<size_t>(p - text));
        return;
    }
    std::string escaped;
    qrv_xml_escape_replace_append(escaped, text);
    size_t cut = escaped.size();
    if (cut > kEscapeLimit) {
        cut = kEscapeLimit;
        while (cut > 0 && (static_cast<unsigned char>(escaped[cut]) & 0xC0) == 0x80)
            --cut;  // inside a UTF-8 sequence
        const size_t amp = cut ? escaped.rfind('&', cut - 1) : std::string::npos;
        if (amp != std::string::npos && escaped.find(';', amp) >= cut)
            cut = amp;  // inside an entity
    }
    out.append(escaped, 0, cut);
}

// A group's DN as the firewalls see it: with every byte or character XML cannot carry replaced
// by U+FFFD, as its group text names it. The overview lists it and get group_users finds the
// group by it.
std::string XmlSafe(const char* text)
{
    std::string_view rest = text ? text : "";
    std::string out;
    for (;;) {
        const size_t bad = qrv_xml_text_invalid_at(rest, 0);
        out.append(rest.substr(0, bad));
        if (bad == rest.size())
            return out;
        out.append("\xEF\xBF\xBD");
        rest.remove_prefix(bad + 1);
    }
}

bool HasAtNoBackslash(const char* name)
{
    return name && strchr(name, '@') && !strchr(name, '\\');
}

// The group table's bucket count: about one group per bucket, so a lookup by DN (every get
// group_users) does not walk a long chain.
uint32_t GroupTableBuckets(uint32_t groups)
{
    uint32_t n = kGroupTableBuckets;
    while (n < groups && n < kMaxGroupTableBuckets)
        n <<= 1;
    return n;
}

// The entry name of a user whose name holds "@" and no backslash. A name the record borrows
// from the engine is the same text for every group the user is in: normalised once per run.
const char* PrimaryEntryName(qrv_gm_name_ctx* ctx, const qrv_ldap_user* u, char* buf, size_t size)
{
    if (!(u->m_borrowed & QRV_LDAP_USER_NAME)) {
        qrv_gm_name_normalize(ctx, u->m_name, u->m_name, buf, size);
        return buf;
    }
    auto [it, fresh] = ctx->primary.try_emplace(u->m_name, nullptr);
    if (fresh) {
        qrv_gm_name_normalize(ctx, u->m_name, u->m_name, buf, size);
        it->second = ctx->texts.Add(buf);
    }
    return it->second;
}

// A user's line of the group XML: its "<entry" element with its attributes and alternative
// names, appended to out.
void EntryLine(qrv_gm_name_ctx* ctx, const qrv_ldap_user* u, std::string& out)
{
    char norm[kUserNameSize];
    out += "<entry name=\"";
    if (HasAtNoBackslash(u->m_name)) {
        Esc(out, PrimaryEntryName(ctx, u, norm, sizeof norm));
        out += "\" primary_user_name=\"";
    }
    Esc(out, u->m_name);
    out += '"';
    if (u->m_email && u->m_email[0]) {
        out += " email=\"";
        Esc(out, u->m_email);
        out += '"';
    }
    if (!u->m_alt_name[0] && !u->m_alt_name[1] && !u->m_alt_name[2]) {
        out += "/>\n";
        return;
    }
    out += ">\n";
    for (const char* a : u->m_alt_name) {
        if (!a)
            continue;
        out += "<attribute>";
        Esc(out, a);
        out += "</attribute>\n";
    }
    out += "</entry>\n";
}

constexpr uint8_t kLineTexts = QRV_LDAP_USER_NAME | QRV_LDAP_USER_EMAIL | QRV_LDAP_USER_ALT_NAME |
                               (QRV_LDAP_USER_ALT_NAME << 1) | (QRV_LDAP_USER_ALT_NAME << 2);

// Composes the group texts of one compose. A user is in many groups (everyone is in the
// groups nesting "Domain Users"), and a record user whose texts are all borrowed has the same
// texts, at the same addresses, in every group: its line is composed once and copied
// afterwards. Each group's text is written straight into its own block, and the digest takes
// it in pieces as they are written, while they are still in the cache.
class Composer {
public:
    Composer(qrv_gm_data* q, qrv_gm_name_ctx* ctx) : m_q(q), m_ctx(ctx) {}

    // Files one group's text in the result and adds it to the digest. 0 or -1.
    int Group(qrv_gm_result* result, qrv_ldap_group* group, qrv_md5_ctx* md5);

private:
    // Where a line is: in the lines of this compose (m_text) or of this group (m_own).
    struct LineRef {
        uint32_t own;
        uint32_t len;
        size_t off;
    };
    // A line composed once, in the order lines were made.
    struct Made {
        const char* key[5];  // the user's name, e-mail and alternative names
        size_t off;
        uint32_t len;
    };

    static bool Shared(const qrv_ldap_user* u);
    static void KeyOf(const qrv_ldap_user* u, const char* key[5]);
    static size_t SlotOf(const char* const key[5], size_t mask);
    LineRef Line(const qrv_ldap_user* u);
    void Grow();
    void Head(const qrv_ldap_group* group);

    qrv_gm_data* m_q;
    qrv_gm_name_ctx* m_ctx;
    std::string m_text;           // every shared line of this compose
    std::vector<Made> m_made;
    std::vector<uint32_t> m_slots;  // open addressing: a place in m_made plus one, 0 free; at most half full
    // Records list their users in DN order, so the users of one group mostly follow each
    // other as they did in the group their lines were made for: the line made after the last
    // one found is tried before the table.
    size_t m_next = 0;
    std::string m_head;           // the group's head
    std::string m_own;            // the group's lines of users with texts of their own
    std::vector<LineRef> m_refs;
};

size_t Composer::SlotOf(const char* const key[5], size_t mask)
{
    uint64_t h = 0;
    for (int i = 0; i < 5; ++i)
        h = (h ^ reinterpret_cast<uintptr_t>(key[i])) * 0x9e3779b97f4a7c15ull;
    return static_cast<size_t>(h >> 20) & mask;
}

void Composer::Grow()
{
    m_slots.assign(m_slots.empty() ? 4096 : m_slots.size() * 2, 0);
    const size_t mask = m_slots.size() - 1;
    for (size_t k = 0; k < m_made.size(); ++k) {
        size_t i = SlotOf(m_made[k].key, mask);
        while (m_slots[i])
            i = (i + 1) & mask;
        m_slots[i] = static_cast<uint32_t>(k + 1);
    }
}

bool Composer::Shared(const qrv_ldap_user* u)
{
    return (u->m_borrowed & kLineTexts) == kLineTexts;
}

void Composer::KeyOf(const qrv_ldap_user* u, const char* key[5])
{
    key[0] = u->m_name;
    key[1] = u->m_email;
    key[2] = u->m_alt_name[0];
    key[3] = u->m_alt_name[1];
    key[4] = u->m_alt_name[2];
}

Composer::LineRef Composer::Line(const qrv_ldap_user* u)
{
    if (!Shared(u) || m_made.size() >= UINT32_MAX - 1) {
        const size_t off = m_own.size();
        EntryLine(m_ctx, u, m_own);
        return LineRef{1, static_cast<uint32_t>(m_own.size() - off), off};
    }
    const char* key[5];
    KeyOf(u, key);
    if (m_next < m_made.size() && memcmp(m_made[m_next].key, key, sizeof key) == 0) {
        const Made& m = m_made[m_next++];
        return LineRef{0, m.len, m.off};
    }
    if ((m_made.size() + 1) * 2 > m_slots.size())
        Grow();
    const size_t mask = m_slots.size() - 1;
    size_t i = SlotOf(key, mask);
    for (; m_slots[i]; i = (i + 1) & mask) {
        const Made& m = m_made[m_slots[i] - 1];
        if (memcmp(m.key, key, sizeof key) == 0) {
            m_next = m_slots[i];
            return LineRef{0, m.len, m.off};
        }
    }
    Made m{};
    memcpy(m.key, key, sizeof key);
    m.off = m_text.size();
    EntryLine(m_ctx, u, m_text);
    m.len = static_cast<uint32_t>(m_text.size() - m.off);
    m_made.push_back(m);
    m_slots[i] = static_cast<uint32_t>(m_made.size());
    m_next = m_made.size();
    return LineRef{0, m.len, m.off};
}

void Composer::Head(const qrv_ldap_group* group)
{
    std::string& text = m_head;
    text.clear();
    text += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<users gname=\"";
    Esc(text, group->m_dn);
    text += "\" ";
    char shortName[kShortNameSize];
    qrv_gm_name_normalize(m_ctx, group->m_name, group->m_dn, shortName, sizeof shortName);
    if (shortName[0]) {
        text += "short_name=\"";
        Esc(text, shortName);
        text += "\" ";
    }
    if (m_q->m_cfg.m_domain && m_q->m_cfg.m_domain[0]) {
        text += "domain=\"";
        Esc(text, m_q->m_cfg.m_domain);
        text += "\" ";
    }
    text += group->m_custom ? "is_custom=\"1\" " : "is_custom=\"0\" ";
    if (group->m_email && group->m_email[0]) {
        text += "email=\"";
        Esc(text, group->m_email);
        text += "\" ";
    }
    text += "md5=\"";
    text += group->m_digest_text;
    text += "\">\n";
}

// The text of a group of many members (megabytes) is written once into a fresh block: backed
// by huge pages where the system offers them on request, it costs one page fault per 2 MiB
// instead of one per 4 KiB. Only a request; nothing changes when it is refused.
void AskHugePages(void* data, size_t size)
{
    constexpr size_t kHuge = 2 * 1024 * 1024;
    if (size < 2 * kHuge)
        return;
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t start = reinterpret_cast<uintptr_t>(data) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
    madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

int Composer::Group(qrv_gm_result* result, qrv_ldap_group* group, qrv_md5_ctx* md5)
{
    constexpr char kTail[] = "</users>\n";
    constexpr size_t kDigestPiece = 64 * 1024;  // a multiple of MD5's 64-byte block
    qrv_bin16_to_hex(group->m_digest, group->m_digest_text);
    Head(group);
    m_own.clear();
    m_refs.clear();
    size_t total = m_head.size() + sizeof kTail - 1;
    const uint32_t count = group->m_users ? group->m_users->m_count : 0;
    for (uint32_t i = 0; i < count; ++i) {
        const LineRef r = Line(static_cast<const qrv_ldap_user*>(qrv_vector_at(group->m_users, i)));
        m_refs.push_back(r);
        total += r.len;
    }
    const std::string safeDn = XmlSafe(group->m_dn);
    const char* dn = safeDn.c_str();
    const uint32_t dnLen = static_cast<uint32_t>(safeDn.size() + 1);
    qrv_string_buffer* buf = dnLen <= QRV_HASH_MAX_LEN ? qrv_string_buffer_construct(result->m_alloc, total + 1) : nullptr;
    if (!buf)
        return -1;
    // Filed before it is written, so that a group that cannot be filed adds nothing to the
    // digest. An entry with an equal DN is replaced (its buffer released by the table).
    if (qrv_hash_insert(result->m_groups, dn, dnLen, &buf, sizeof buf) != 0) {
        qrv_string_buffer_destruct(buf);
        return -1;
    }
    AskHugePages(buf->m_data, total + 1);
    char* const data = buf->m_data;
    char* pos = data;
    const char* digested = data;
    memcpy(pos, m_head.data(), m_head.size());
    pos += m_head.size();
    for (const LineRef& r : m_refs) {
        memcpy(pos, (r.own ? m_own.data() : m_text.data()) + r.off, r.len);
        pos += r.len;
        if (static_cast<size_t>(pos - digested) >= kDigestPiece) {
            qrv_md5_update(md5, digested, static_cast<long>(kDigestPiece));
            digested += kDigestPiece;
        }
    }
    memcpy(pos, kTail, sizeof kTail);  // with its NUL
    pos += sizeof kTail - 1;
    buf->m_length = total;
    KA_LOG_VERBOSE("add %dB group %s xml buf to table.\r\n", static_cast<int>(total), dn);
    qrv_md5_update(md5, digested, static_cast<long>(pos + 1 - digested));
    return 0;
}

}  // namespace

qrv_gm_result::~qrv_gm_result()
{
    if (m_texts_of)
        return;  // the texts belong to that result
    if (m_groups_info)
        qrv_free(m_alloc, m_groups_info, m_groups_info_len ? m_groups_info_len : 1);
    if (m_groups)
        qrv_hash_destruct(m_groups);
}

const char* qrv_gm_result_group(const qrv_gm_result* result, const char* dn, uint32_t* len)
{
    *len = 0;
    if (!result || !result->m_groups || !dn)
        return nullptr;
    qrv_hash_entry* e = qrv_hash_find(result->m_groups, dn, static_cast<uint32_t>(strlen(dn) + 1));
    if (!e)
        return nullptr;
    qrv_string_buffer* buf;
    memcpy(&buf, qrv_hash_entry_value(e), sizeof buf);
    *len = static_cast<uint32_t>(buf->m_length + 1);
    return buf->m_data;
}

int qrv_gm_group_compose_xml(qrv_gm_data* q, qrv_gm_name_ctx* ctx, qrv_gm_result* result, qrv_ldap_group* group,
                             qrv_md5_ctx* md5)
{
    Composer composer(q, ctx);
    return composer.Group(result, group, md5);
}

int qrv_gm_groups_compose_xml(qrv_gm_data* q, qrv_gm_name_ctx* ctx, qrv_vector* groups, uint32_t finish)
{
    qrv_md5_ctx md5;
    qrv_md5_init(&md5);
    auto result = std::make_shared<qrv_gm_result>();
    result->m_finish = finish;
    result->m_groups =
        qrv_hash_construct(result->m_alloc, GroupTableBuckets(groups ? groups->m_count : 0), ReleaseBuffer, nullptr);
    if (!result->m_groups) {
        KA_LOG_ERROR("failed to construct hash for group xml buf\r\n");
        return -1;
    }
    qrv_objdb* db = qrv_objdb_construct(&q->m_alloc, "groups_info", 0, 1024);
    if (!db) {
        KA_LOG_ERROR("qrv_objdb_construct() failed for groups info\r\n");
        return -1;
    }
    int rc = -1;
    qrv_obj* root = qrv_objdb_get_root_obj(db);
    qrv_obj* list = root ? qrv_obj_add_tag(root, "groups") : nullptr;
    char* text = nullptr;
    size_t len = 0;
    char hex[QRV_GM_ID_SIZE];
    uint8_t digest[16];
    uint32_t count = groups ? groups->m_count : 0;
    Composer composer(q, ctx);
    if (!root) {
        KA_LOG_ERROR("qrv_objdb_get_root_obj() failed for groups info\r\n");
        goto done;
    }
    if (!list) {
        KA_LOG_ERROR("failed to add groups obj for groups info\n\r\n");
        goto done;
    }
    for (uint32_t i = 0; i < count; ++i) {
        auto* g = static_cast<qrv_ldap_group*>(qrv_vector_at(groups, i));
        qrv_obj* entry = qrv_obj_add_tag_value(list, "entry", XmlSafe(g->m_dn).c_str());
        if (!entry) {
            KA_LOG_ERROR("qrv_obj_add_tag() failed for group entry\r\n");
            goto done;
        }
        if (composer.Group(result.get(), g, &md5) != 0)
            KA_LOG_ERROR("failed to compose xml buf for group %s\n\r\n", g->m_dn ? g->m_dn : "");
        if (!qrv_obj_add_tag_value(entry, "md5", g->m_digest_text)) {
            KA_LOG_ERROR("qrv_obj_add_tag() failed for group entry\r\n");
            goto done;
        }
    }
    qrv_md5_final(&md5, digest);
    qrv_bin16_to_hex(digest, hex);
    memcpy(result->m_digest, hex, sizeof hex);
    if (!qrv_obj_add_tag_value(root, "md5", hex) ||
        qrv_obj_xml_do_print_xml(root, nullptr, nullptr, &len, 0) != 0) {
        KA_LOG_ERROR("qrv_obj_xml_to_xml_buf() failed\r\n");
        goto done;
    }
    text = static_cast<char*>(qrv_malloc(result->m_alloc, len + 1));
    if (!text) {
        KA_LOG_ERROR("qrv_obj_xml_to_xml_buf() failed\r\n");
        goto done;
    }
    {
        char* pos = text;
        size_t room = len + 1;
        text[0] = '\0';
        if (qrv_obj_xml_do_print_xml(root, nullptr, &pos, &room, 0) != 0) {
            KA_LOG_ERROR("qrv_obj_xml_to_xml_buf() failed\r\n");
            qrv_free(result->m_alloc, text, len + 1);
            goto done;
        }
    }
    result->m_groups_info = text;
    result->m_groups_info_len = static_cast<uint32_t>(len + 1);
    KA_LOG_DEBUG("composed xmlbuf for %d groups.\r\n", static_cast<int>(count));
    result->m_dns = ctx->dns;
    {
        // The old result (megabytes of texts) is freed after the lock, not under it.
        std::shared_ptr<const qrv_gm_result> old;
        {
            std::lock_guard<kestrin::CriticalSection> lock(q->m_lock);
            old.swap(q->m_result);
            q->m_result = std::move(result);
        }
    }
    rc = 0;
done:
    qrv_objdb_destruct(db);
    return rc;
}

int qrv_gm_result_renew(qrv_gm_data* q, uint32_t finish)
{
    std::lock_guard<kestrin::CriticalSection> lock(q->m_lock);
    if (!q->m_result)
        return -1;
    const std::shared_ptr<const qrv_gm_result>& old = q->m_result;
    auto result = std::make_shared<qrv_gm_result>();
    result->m_texts_of = old->m_texts_of ? old->m_texts_of : old;
    result->m_groups_info = old->m_groups_info;
    result->m_groups_info_len = old->m_groups_info_len;
    memcpy(result->m_digest, old->m_digest, sizeof result->m_digest);
    result->m_groups = old->m_groups;
    result->m_dns = old->m_dns;
    result->m_finish = finish;
    q->m_result = std::move(result);
    return 0;
}

bool qrv_gm_result_reusable(qrv_gm_data* q, GroupQueryEnv* env)
{
    std::shared_ptr<const qrv_gm_result> result;
    {
        std::lock_guard<kestrin::CriticalSection> lock(q->m_lock);
        result = q->m_result;
    }
    if (!result || !q->m_result_current)
        return false;
    for (const auto& [dns, netbios] : result->m_dns) {
        std::string now;
        if (!env->LookupDomain(dns, &now))
            now.clear();
        if (now != netbios)
            return false;
    }
    return true;
}

void qrv_gm_data_free_xml(qrv_gm_data* q)
{
    std::shared_ptr<const qrv_gm_result> old;
    std::lock_guard<kestrin::CriticalSection> lock(q->m_lock);
    old.swap(q->m_result);
}

bool qrv_gm_dump_folder(const std::string& dump_root, const char* name, std::string* folder)
{
    if (!name || !name[0] || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return false;
    for (const char* p = name; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\')
            return false;
    }
    *folder = dump_root + name + "/";
    return true;
}

int qrv_gm_data_dump_all(qrv_gm_data* q, const char* install_dir)
{
    if (!q) {
        KA_LOG_WARN("dump null group mapping data %x.\n\r\n", 0u);
        return -1;
    }
    std::shared_ptr<const qrv_gm_result> result;
    {
        std::lock_guard<kestrin::CriticalSection> lock(q->m_lock);
        result = q->m_result;
    }
    if (!result || !result->m_groups) {
        KA_LOG_WARN("dump null group mapping data %x.\n\r\n", 0u);
        return -1;
    }
    const std::string root = std::string(install_dir ? install_dir : "") + kDumpFolder + "/";
    std::string folder;
    if (!qrv_gm_dump_folder(root, q->m_cfg.m_name, &folder)) {
        KA_LOG_ERROR("group query name '%s' cannot name a dump folder; not dumped\r\n",
                     qrv_xml_escape_str(q->m_cfg.m_name ? q->m_cfg.m_name : "").c_str());
        return -1;
    }
    if (mkdir(root.c_str(), 0700) != 0 && errno != EEXIST)
        KA_LOG_ERROR("failed to create dir %s: %d\n\r\n", root.c_str(), errno);
    qrv_dir_remove_tree(folder.c_str());
    if (mkdir(folder.c_str(), 0700) != 0)
        KA_LOG_ERROR("failed to create dir %s: %d\n\r\n", folder.c_str(), errno);
    if (result->m_groups_info)
        qrv_file_write_atomic((folder + kGroupsFile).c_str(), result->m_groups_info, result->m_groups_info_len);
    for (uint32_t b = 0; b < result->m_groups->m_nbuckets; ++b) {
        for (qrv_hash_entry* e = result->m_groups->m_buckets[b]; e; e = e->m_next) {
            const char* dn = reinterpret_cast<const char*>(qrv_hash_entry_key(e));
            qrv_string_buffer* buf;
            memcpy(&buf, qrv_hash_entry_value(e), sizeof buf);
            size_t n = strlen(dn);
            if (n > kMaxFileDn)
                n = kMaxFileDn - 1;
            char name[96];
            qrv_base64_encode(name, dn, n);
            // "/" of the Base64 alphabet would make a path: it becomes "_", which the
            // alphabet does not use, so names stay distinct.
            for (char* p = name; *p; ++p) {
                if (*p == '/')
                    *p = '_';
            }
            const std::string path = folder + name + ".xml";
            KA_LOG_INFO("dump %dB buf for group %s in %s.\r\n", static_cast<int>(buf->m_length + 1), dn, path.c_str());
            qrv_file_write_atomic(path.c_str(), buf->m_data, buf->m_length + 1);
        }
    }
    return 0;
}
