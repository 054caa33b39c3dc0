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

// Bytes that the XML escape replaces.
constexpr std::array<bool, 256> kEscaped = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : {'<', '>', '&', '"'})
        t[c] = true;
    return t;
}();

void Esc(std::string& out, const char* text)
{
    if (!text)
        return;
    // Most names need no escaping: copied whole after one scan.
    const char* p = text;
    while (*p && !kEscaped[static_cast<unsigned char>(*p)])
        ++p;
    if (!*p && static_cast<size_t>(p - text) <= kEscapeLimit) {
        out.append(text, static_cast<size_t>(p - text));
        return;
    }
    qrv_xml_escape_append(out, text, kEscapeLimit);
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

// One group's text into text (emptied first).
void GroupText(qrv_gm_data* q, qrv_gm_name_ctx* ctx, const qrv_ldap_group* group, std::string& text)
{
    text.clear();
    text += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<users gname=\"";
    Esc(text, group->m_dn);
    text += "\" ";
    char shortName[kShortNameSize];
    qrv_gm_name_normalize(ctx, group->m_name, group->m_dn, shortName, sizeof shortName);
    if (shortName[0]) {
        text += "short_name=\"";
        Esc(text, shortName);
        text += "\" ";
    }
    if (q->m_cfg.m_domain && q->m_cfg.m_domain[0]) {
        text += "domain=\"";
        Esc(text, q->m_cfg.m_domain);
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
    char norm[kUserNameSize];
    const uint32_t count = group->m_users ? group->m_users->m_count : 0;
    for (uint32_t i = 0; i < count; ++i) {
        auto* u = static_cast<const qrv_ldap_user*>(qrv_vector_at(group->m_users, i));
        text += "<entry name=\"";
        if (HasAtNoBackslash(u->m_name)) {
            Esc(text, PrimaryEntryName(ctx, u, norm, sizeof norm));
            text += "\" primary_user_name=\"";
        }
        Esc(text, u->m_name);
        text += '"';
        if (u->m_email && u->m_email[0]) {
            text += " email=\"";
            Esc(text, u->m_email);
            text += '"';
        }
        const bool alt = u->m_alt_name[0] || u->m_alt_name[1] || u->m_alt_name[2];
        if (!alt) {
            text += "/>\n";
            continue;
        }
        text += ">\n";
        for (const char* a : u->m_alt_name) {
            if (!a)
                continue;
            text += "<attribute>";
            Esc(text, a);
            text += "</attribute>\n";
        }
        text += "</entry>\n";
    }
    text += "</users>\n";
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

// Files one group's text (built in scratch, which callers reuse from group to group) in the
// result and adds it to the digest. 0 or -1.
int ComposeGroup(qrv_gm_data* q, qrv_gm_name_ctx* ctx, qrv_gm_result* result, qrv_ldap_group* group,
                 qrv_md5_ctx* md5, std::string& scratch)
{
    qrv_bin16_to_hex(group->m_digest, group->m_digest_text);
    GroupText(q, ctx, group, scratch);
    qrv_string_buffer* buf = qrv_string_buffer_construct(result->m_alloc, scratch.size() + 1);
    if (!buf)
        return -1;
    AskHugePages(buf->m_data, scratch.size() + 1);
    memcpy(buf->m_data, scratch.c_str(), scratch.size() + 1);
    buf->m_length = scratch.size();
    const char* dn = group->m_dn ? group->m_dn : "";
    const uint32_t dnLen = static_cast<uint32_t>(strlen(dn) + 1);
    // An entry with an equal DN is replaced (its buffer released by the table).
    if (dnLen > QRV_HASH_MAX_LEN || qrv_hash_insert(result->m_groups, dn, dnLen, &buf, sizeof buf) != 0) {
        qrv_string_buffer_destruct(buf);
        return -1;
    }
    KA_LOG_VERBOSE("add %dB group %s xml buf to table.\r\n", static_cast<int>(scratch.size()), dn);
    qrv_md5_update(md5, buf->m_data, static_cast<long>(buf->m_length + 1));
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
    std::string scratch;
    return ComposeGroup(q, ctx, result, group, md5, scratch);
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
    std::string scratch;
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
        qrv_obj* entry = qrv_obj_add_tag_value(list, "entry", g->m_dn ? g->m_dn : "");
        if (!entry) {
            KA_LOG_ERROR("qrv_obj_add_tag() failed for group entry\r\n");
            goto done;
        }
        if (ComposeGroup(q, ctx, result.get(), g, &md5, scratch) != 0)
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
        std::lock_guard<kestrin::CriticalSection> lock(q->m_lock);
        q->m_result = std::move(result);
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
