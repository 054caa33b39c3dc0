/*
 * Applies a uid-message document: XmlApiProcessUidMessage parses it, then walks its login, logout,
 * register and unregister sections in that fixed order, and then its groups. Each entry is
 * screened by ElementFault before use. Login and logout entries go to the service's user-IP map,
 * register and unregister entries go through qrv_kestrin_xmlapi_regip_entry into the registration
 * store, and groups become one file per group. Every section found is echoed into the reply with
 * its error entries. Group file names and HIP report paths are built here, and accepted HIP
 * reports are written one file per address.
 */
#include "KaService/XmlApi/XmlApiRequests.h"

#include "KaService/Service/KaConfig.h"
#include "KaService/Service/KaService.h"
#include "KaService/XmlApi/RegIps.h"
#include "KaService/XmlApi/XmlApiError.h"
#include "KaService/MappingTable/UserIpMap.h"
#include "common/platform/Files.h"
#include "common/platform/LastError.h"
#include "common/platform/Paths.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_base64.h"
#include "common/runtime/qrv_md5.h"
#include "common/runtime/qrv_obj.h"
#include "common/runtime/qrv_obj_xml.h"
#include "common/runtime/qrv_prefix.h"
#include "common/runtime/qrv_string.h"
#include "common/runtime/qrv_vector.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

namespace {

// Only this many bytes of a group name are base64-encoded into its file name; 150 bytes give
// exactly 200 characters.
constexpr size_t kGroupNameFileBytes = 150;  // bytes of a group name its file name is made from
constexpr uint32_t kTagListCapacity = 5;
// Size of the message buffers filled by the tag reader and the identifier length check.
constexpr size_t kTagMsgSize = 1024;

// Reasons given by ElementFault and the user name rule; each is quoted as the message of the
// refused entry.
const char kDupAttrMessage[] = "an attribute is given more than once";
const char kBadTextMessage[] = "text is not UTF-8 or holds a character XML does not allow";
const char kBadNameMessage[] = "user name holds '|', CR or LF";

// Iteration over the "entry" children of an element; null iterator when memory runs out.
struct EntryIter {
    // Callers check Ok before calling Next, because Next passes m_iter on as it is; the iterator
    // is freed with the wrapper, so early returns need no cleanup.
    explicit EntryIter(qrv_obj* obj) : m_iter(qrv_obj_iter_construct(obj)) {}
    ~EntryIter()
    {
        if (m_iter != nullptr)
            qrv_obj_iter_destruct(m_iter);
    }
    bool Ok() const { return m_iter != nullptr; }
    qrv_obj* Next()
    {
        qrv_obj* child = nullptr;
        return qrv_obj_iter_find(m_iter, "entry", &child) == 0 ? child : nullptr;
    }
    qrv_obj_iter* m_iter;
};

// Deleters for unique_ptr, so a parsed document and a tag list are freed on every return path.
struct ObjdbDeleter {
    void operator()(qrv_objdb* db) const { qrv_objdb_destruct(db); }
};

struct VectorDeleter {
    void operator()(qrv_vector* v) const { qrv_vector_destruct(v); }
};

// A null pointer and an empty string are treated alike everywhere below.
bool Empty(const char* text) { return text == nullptr || text[0] == '\0'; }

// The login time-out in seconds: the entry's minutes, else the configured entry time-out when
// enabled, else 0 (never expires). Text that is not a number counts as 0.
uint32_t LoginTimeout(const char* minutes)
{
    // Example: "30" gives 1800; no attribute with time-outs disabled gives 0; "abc" parses as 0.
    const char* text = minutes;
    if (Empty(text)) {
        if (g_pCfg == nullptr || !g_pCfg->m_general.m_bTimeoutEnabled)
            return 0;
        text = g_pCfg->m_general.m_strEntryTimeout.c_str();
    }
    // errno is cleared first so that ERANGE can only come from this call. A leading '-' would be
    // taken by strtoull and wrapped to a huge value, so it counts as 0.
    errno = 0;
    unsigned long long value = strtoull(text, nullptr, 10);
    if (text[0] == '-' || errno == ERANGE)
        return 0;
    unsigned long long secs = value * 60ULL;
    // Above 71582788 minutes the seconds no longer fit 32 bits, so the result is clamped; 71582789
    // minutes gives UINT32_MAX.
    if (value > UINT32_MAX / 60U)
        secs = UINT32_MAX;
    return static_cast<uint32_t>(secs);
}

// Why an element of a peer's document (with everything below it) cannot be taken, or null:
// a begin tag that names an attribute twice, or an element name, attribute or value that is
// not UTF-8 text XML allows. Such text, once applied, would be written into documents that no
// parser reads (update messages, files, the request forwarded to the firewalls).
const char* ElementFault(qrv_obj* obj)
{
    // The duplicate-attribute flag is set by the parser; it is checked first, so its message wins
    // over a text fault.
    if ((obj->m_flags & QRV_OBJ_FLAG_DUP_ATTR) != 0)
        return kDupAttrMessage;
    if ((obj->m_name != nullptr && !qrv_xml_text_valid(obj->m_name)) ||
        (obj->m_value != nullptr && !qrv_xml_text_valid(obj->m_value)))
        return kBadTextMessage;
    qrv_obj_attr_iter attrs;
    qrv_obj_attr_iter_init(&attrs, obj);
    while (qrv_hash_entry* e = qrv_obj_attr_iter_next(&attrs))
        if (!qrv_xml_text_valid(reinterpret_cast<const char*>(qrv_hash_entry_key(e))) ||
            !qrv_xml_text_valid(static_cast<const char*>(qrv_hash_entry_value(e))))
            return kBadTextMessage;
    // Recursion over every child means a fault anywhere below refuses the whole element, and the
    // first fault found is the one reported.
    qrv_obj_iter it{obj, obj->m_first};
    const char* childKey;
    qrv_obj* child;
    while (qrv_obj_iter_next(&it, &childKey, &child) == 0)
        if (const char* fault = ElementFault(child))
            return fault;
    return nullptr;
}

// Logs and answers an entry that ElementFault (or the name rule) refuses.
void RefuseEntry(std::string& reply, const char* section, const char* why, const std::string& attrs)
{
    // attrs arrives already escaped (built with XmlApiAttr), so it is written into the reply as it
    // is.
    KA_LOG_DEBUG("%s entry %s refused: %s\r\n", section, attrs.c_str(), why);
    XmlApiAddErrorEntry(reply, 1, why, attrs.c_str());
}

std::string Lowered(const char* text)
{
    // Null gives an empty string; the copy is lower-cased in place.
    std::string out = text != nullptr ? text : "";
    qrv_utf8_lowercase(out.data(), out.size());
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Registrations

static int qrv_kestrin_xmlapi_regip_get_tags(qrv_obj* entry, qrv_vector* tags, char* msg)
{
    // msg always holds a string, even when no error is written into it.
    msg[0] = '\0';
    // With no "tag" child nothing is added and 0 is returned. Register then reports missing tags,
    // and unregister treats the empty list as every tag.
    qrv_obj* tag = qrv_obj_find_tag(entry, "tag");
    if (tag == nullptr)
        return 0;
    qrv_obj_iter* iter = qrv_obj_iter_construct(tag);
    if (iter == nullptr) {
        qrv_snprintf(msg, kTagMsgSize, "internal memory allocation error");
        return -1;
    }
    int rc = 0;
    qrv_obj* member = nullptr;
    while (qrv_obj_iter_find(iter, "member", &member) == 0) {
        const char* name = qrv_obj_get_value(member);
        // Empty members are skipped without error.
        if (Empty(name))
            continue;
        size_t len = strlen(name);
        // The 128-byte slot includes the NUL, so 127 bytes is the longest tag name and a 128-byte
        // name is refused. Reading stops at the first error, and the caller drops the whole list.
        if (len >= QRV_REGIP_TAG_SIZE) {
            KA_LOG_ERROR("tag %s (%u bytes) is longer than allowed max length (%u)\n\r\n", name,
                         static_cast<unsigned>(len), QRV_REGIP_TAG_SIZE);
            qrv_snprintf(msg, kTagMsgSize, "tag %s (%u bytes) is longer than allowed max length (%u)\n",
                         name, static_cast<unsigned>(len), QRV_REGIP_TAG_SIZE);
            rc = -1;
            break;
        }
        if (qrv_vector_add_str(tags, name) != 0) {
            KA_LOG_ERROR("qrv_vector_add_str failed\n\r\n");
            qrv_snprintf(msg, kTagMsgSize, "faile to add tag %s into vector\n", name);
            rc = -1;
            break;
        }
    }
    qrv_obj_iter_destruct(iter);
    return rc;
}

// Handles one register (reg nonzero) or unregister entry for source. It returns 0, or -1 after
// appending error entries to reply. cacheFile is set while loading a cache file.
static int qrv_kestrin_xmlapi_regip_entry(XmlApiContext* ctx, qrv_obj* entry, int reg, std::string& reply,
                                   int cacheFile, const char* source)
{
    const char* op = reg ? "register" : "unregister";
    const char* ip = qrv_obj_get_attr(entry, "ip");
    if (Empty(ip)) {
        // An unregister entry without an ip is ignored and counts as success.
        if (!reg)
            return 0;
        KA_LOG_ERROR("missing IP for %s\n\r\n", op);
        XmlApiAddErrorEntry(reply, 1, "missing IP", op);
        return -1;
    }
    // Built once with the ip escaped, and reused by every error entry below.
    std::string attrs = XmlApiAttr("ip", ip);
    uint8_t address[16];
    // The text is parsed into the 16-byte form that the store keys on; nonzero means it is not an
    // address.
    if (qrv_prefix_from_address(address, ip) != 0) {
        KA_LOG_ERROR("invalid IP address %s\n\r\n", ip);
        XmlApiAddErrorEntry(reply, 1, "invalid IP address", attrs.c_str());
        return -1;
    }
    // When a cache file is loaded, entries marked persistent="0…" are dropped. The store is marked
    // changed so that the next save rewrites both files without them.
    if (cacheFile) {
        const char* persistent = qrv_obj_get_attr(entry, "persistent");
        if (persistent != nullptr && persistent[0] == '0') {
            KA_LOG_DEBUG("ignore non-persistent IP %s when loading cache file\n\r\n", ip);
            ctx->m_regIps->m_changed = 1;
            return 0;
        }
    }

    // A list of 128-byte tag slots, freed by VectorDeleter on every return.
    std::unique_ptr<qrv_vector, VectorDeleter> tags(
        qrv_vector_construct(ctx->m_alloc, QRV_REGIP_TAG_SIZE, kTagListCapacity));
    bool failed = false;
    if (!tags) {
        KA_LOG_ERROR("qrv_vector_construct failed\n\r\n");
        XmlApiAddErrorEntry(reply, 1, "internal memory allocation error", attrs.c_str());
        failed = true;
    }
    // An "identifier" attribute takes precedence: it becomes the only tag, and any tag/member list
    // is not read.
    const char* identifier = failed ? nullptr : qrv_obj_get_attr(entry, "identifier");
    char msg[kTagMsgSize];
    // Allocation failure has already been reported; all tag reading is skipped.
    if (failed) {
    } else if (!Empty(identifier)) {
        size_t len = strlen(identifier);
        if (len >= QRV_REGIP_TAG_SIZE) {
            KA_LOG_ERROR("tag %s (%u bytes) is longer than allowed max length (%u)\n\r\n",
                         identifier, static_cast<unsigned>(len), QRV_REGIP_TAG_SIZE);
            qrv_snprintf(msg, sizeof(msg), "tag %s (%u bytes) is longer than allowed max length (%u)",
                         identifier, static_cast<unsigned>(len), QRV_REGIP_TAG_SIZE);
            XmlApiAddErrorEntry(reply, 1, msg, attrs.c_str());
            failed = true;
        } else if (qrv_vector_add_str(tags.get(), identifier) != 0) {
            KA_LOG_ERROR("qrv_vector_add_str failed\n\r\n");
            XmlApiAddErrorEntry(reply, 1, "failed to add string tag", attrs.c_str());
            failed = true;
        }
    } else if (qrv_kestrin_xmlapi_regip_get_tags(entry, tags.get(), msg) != 0) {
        KA_LOG_ERROR("qrv_kestrin_xmlapi_regip_get_tags() failed with error msg: %s\r\n", msg);
        std::string text = std::string("Get tags failed with error message ") + msg;
        XmlApiAddErrorEntry(reply, 1, text.c_str(), attrs.c_str());
        failed = true;
    }

    // Register needs at least one tag. Unregister's result is not checked, since it always returns
    // 0, and an empty list there removes the source from every tag.
    if (!failed) {
        if (reg) {
            if (tags->m_count == 0) {
                KA_LOG_ERROR("missing tags for registered ip %s\n\r\n", ip);
                XmlApiAddErrorEntry(reply, 1, "missing tags for registered IP", attrs.c_str());
                failed = true;
            } else if (qrv_kestrin_xmlapi_regip_register(ctx->m_regIps, tags.get(), address, ip,
                                                         source) != 0) {
                failed = true;
            }
        } else {
            qrv_kestrin_xmlapi_regip_unregister(ctx->m_regIps, tags.get(), address, source);
        }
    }
    // Every failure that reaches this point gets this general entry as well, so a failed tag read
    // is answered with two entries: its reason and this one.
    if (!failed)
        return 0;
    KA_LOG_ERROR("failed to %s IP address %s\n\r\n", op, ip);
    std::string text = std::string("failed to ") + op + " IP address";
    XmlApiAddErrorEntry(reply, 1, text.c_str(), attrs.c_str());
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Groups

namespace {

// A parsed group entry. Names are lower-cased, so file paths and member names do not depend on the
// case used in the request.
struct XmlApiGroup {
    std::string m_name;  // lower-cased
    std::string m_email;
    std::vector<std::string> m_members;  // lower-cased, in list order
};

// The members of a group, or false when the list cannot be made.
bool qrv_kestrin_group_load_gmem_from_obj(qrv_obj* members, std::vector<std::string>& out)
{
    EntryIter it(members);
    if (!it.Ok()) {
        KA_LOG_ERROR("qrv_vector_construct() failed\n\r\n");
        return false;
    }
    // Empty and non-UTF-8 member names are skipped with a warning; the caller compares counts to
    // notice this.
    while (qrv_obj* entry = it.Next()) {
        const char* name = qrv_obj_get_value(entry);
        if (Empty(name)) {
            KA_LOG_WARN("miss user name\n\r\n");
            continue;
        }
        if (!qrv_utf8_validate(name)) {
            KA_LOG_WARN("invalid user name: %s\n\r\n", name);
            continue;
        }
        out.push_back(Lowered(name));
    }
    return true;
}

// Returns -1 to abort the whole groups message, and 0 both for a taken group and for one ignored
// for a missing or non-UTF-8 name. A group without members is queued for deletion.
int qrv_kestrin_xmlapi_group_parse(qrv_obj* entry, std::vector<XmlApiGroup>& updates,
                                   std::vector<std::string>& deletes)
{
    if (const char* fault = ElementFault(entry)) {
        KA_LOG_WARN("group entry refused: %s\r\n", fault);
        return -1;
    }
    const char* name = qrv_obj_get_value(entry);
    if (name == nullptr) {
        KA_LOG_WARN("can't get group name\n\r\n");
        return 0;
    }
    if (!qrv_utf8_validate(name)) {
        KA_LOG_WARN("invalid name, ignore group\n\r\n");
        return 0;
    }
    XmlApiGroup group;
    group.m_name = Lowered(name);
    if (const char* email = qrv_obj_get_attr(entry, "email"))
        group.m_email = Lowered(email);
    qrv_obj* members = qrv_obj_find_tag(entry, "members");
    // The count includes members that loading skips, so one bad member refuses the message.
    // Example: 3 entries, one of them empty, load 2, and 2 ≠ 3 gives -1.
    int expected = members != nullptr ? qrv_obj_count_entries(members) : 0;
    if (expected > 0) {
        if (!qrv_kestrin_group_load_gmem_from_obj(members, group.m_members)) {
            KA_LOG_ERROR("qrv_kestrin_group_load_gmem_from_obj() failed\n\r\n");
            return -1;
        }
        if (group.m_members.size() != static_cast<size_t>(expected)) {
            KA_LOG_ERROR("qrv_kestrin_group_load_gmem_from_obj() number of users do not match\n\r\n");
            return -1;
        }
    }
    if (!group.m_members.empty()) {
        KA_LOG_DEBUG("receiving group %s, %u members\n\r\n", group.m_name.c_str(),
                     static_cast<unsigned>(group.m_members.size()));
        updates.push_back(std::move(group));
    } else {
        KA_LOG_DEBUG("deleting group %s\r\n", group.m_name.c_str());
        deletes.push_back(std::move(group.m_name));
    }
    return 0;
}

void qrv_kestrin_xmlapi_group_save(const XmlApiGroup& group, const std::string& path)
{
    KA_LOG_DEBUG("saving group '%s' xml\r\n", group.m_name.c_str());
    // Every name is checked before the document is built, so a group is either written whole or
    // not at all.
    bool writable = qrv_xml_text_valid(group.m_name) != 0;
    for (const std::string& m : group.m_members)
        writable = writable && qrv_xml_text_valid(m);
    if (!writable) {
        KA_LOG_ERROR("Not writing group '%s': a name holds a character XML does not allow\r\n",
                     group.m_name.c_str());
        return;
    }
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
        "<uid-message>\n  <version>1.0</version>\n  <type>update</type>\n  <payload>\n"
        "    <groups>\n      <entry name=\"";
    text += qrv_xml_escape_str(group.m_name);
    text += "\">\n        <members>\n";
    for (const std::string& m : group.m_members) {
        text += "          <entry name=\"";
        text += qrv_xml_escape_str(m);
        text += "\"/>\n";
    }
    text += "        </members>\n      </entry>\n    </groups>\n  </payload>\n</uid-message>\n";
    // ReplaceFile replaces the file whole, so a reader never sees a half-written group.
    if (kestrin::ReplaceFile(path, text.data(), text.size()) != 0)
        KA_LOG_ERROR("Failed to write %s. error %u\r\n", path.c_str(),
                     static_cast<unsigned>(kestrin::GetLastError()));
}

// All entries are parsed before any file is touched, so one bad entry leaves every group file as
// it was. Updates are written before deletes, so a group both updated and deleted in one message
// ends up deleted.
int qrv_kestrin_xmlapi_groups_proc(XmlApiContext* ctx, qrv_obj* groups, std::string& reply)
{
    // Without entries, nothing is done and nothing is added to the reply.
    if (qrv_obj_count_entries(groups) == 0) {
        KA_LOG_DEBUG("no entries under groups\r\n");
        return 0;
    }
    std::vector<XmlApiGroup> updates;
    std::vector<std::string> deletes;
    bool parsed = true;
    EntryIter it(groups);
    if (!it.Ok())
        parsed = false;
    while (parsed) {
        qrv_obj* entry = it.Next();
        if (entry == nullptr)
            break;
        if (qrv_kestrin_xmlapi_group_parse(entry, updates, deletes) != 0) {
            KA_LOG_ERROR("qrv_kestrin_xmlapi_group_parse() failed\n\r\n");
            parsed = false;
        }
    }
    if (!parsed) {
        KA_LOG_ERROR("qrv_kestrin_xmlapi_groups_parse() failed\r\n");
        XmlApiAddErrorEntry(reply, 1, "group parse failed", "");
        return -1;
    }
    KA_LOG_DEBUG("groups msg: update %u entries, del %u entries\r\n",
                 static_cast<unsigned>(updates.size()), static_cast<unsigned>(deletes.size()));
    for (const XmlApiGroup& g : updates) {
        KA_LOG_DEBUG("update group(%s) file\r\n", g.m_name.c_str());
        qrv_kestrin_xmlapi_group_save(g, XmlApiGroupFilePath(ctx->m_dynGroupsDir, g.m_name));
    }
    for (const std::string& name : deletes) {
        KA_LOG_DEBUG("remove group(%s) file\r\n", name.c_str());
        kestrin::DeleteFile(XmlApiGroupFilePath(ctx->m_dynGroupsDir, name));
    }
    return 0;
}

}  // namespace

// The file name is the base64 of at most 150 bytes of the name. A longer name also gets "." and
// the hex MD5 of the whole name, so two names sharing their first 150 bytes get different files.
// Example: a 200-byte name gives 200 base64 characters, ".", 32 hex digits and ".xml".
std::string XmlApiGroupFilePath(const std::string& dir, const std::string& lowerName)
{
    size_t head = std::min(lowerName.size(), kGroupNameFileBytes);
    std::string b64 = qrv_base64_encode_string(lowerName.data(), head);
    // URL-safe alphabet: a "/" would name a file in a sub-folder.
    for (char& c : b64) {
        if (c == '/')
            c = '_';
        else if (c == '+')
            c = '-';
    }
    if (lowerName.size() > kGroupNameFileBytes) {
        qrv_md5_ctx md5;
        uint8_t digest[16];
        char hex[33];
        qrv_md5_init(&md5);
        qrv_md5_update(&md5, lowerName.data(), static_cast<long>(lowerName.size()));
        qrv_md5_final(&md5, digest);
        qrv_bin16_to_hex(digest, hex);
        b64 += ".";
        b64 += hex;
    }
    return kestrin::PathJoin(dir, b64 + ".xml");
}

// The address is parsed and printed again by qrv_kestrin_xmlapi_ip_text, so request text never
// reaches the path directly, and every spelling the parser accepts for one address names the same
// file. An unparsable address gives an empty path, which callers skip.
std::string XmlApiHipReportPath(const std::string& dir, const char* address)
{
    uint8_t key[16];
    if (address == nullptr || qrv_prefix_from_address(key, address) != 0)
        return std::string();
    std::string text = qrv_kestrin_xmlapi_ip_text(key);
    if (text.empty())
        return text;
    return kestrin::PathJoin(dir, text + ".xml");
}

// ---------------------------------------------------------------------------------------------
// HIP reports

namespace {

// A missing child and an empty value both give null.
const char* ChildValue(qrv_obj* obj, const char* name)
{
    qrv_obj* child = qrv_obj_find_tag(obj, name);
    const char* value = child != nullptr ? qrv_obj_get_value(child) : nullptr;
    return Empty(value) ? nullptr : value;
}

}  // namespace

void qrv_kestrin_xmlapi_hip_report_proc(XmlApiContext* ctx, qrv_obj* hip, const char* user,
                                        const char* address)
{
    KA_LOG_DEBUG("process hip report for %s - %s\r\n", address, user);
    const char* reportIp = ChildValue(hip, "ip-address");
    // The report's ip-address must match the login's ip text exactly, byte for byte, not as a
    // parsed address.
    if (reportIp == nullptr || strcmp(reportIp, address) != 0) {
        KA_LOG_WARN("ip address not matched (%s, %s)\r\n", reportIp ? reportIp : "(null)",
                    address);
        return;
    }
    const char* domain = ChildValue(hip, "domain");
    if (domain == nullptr) {
        KA_LOG_WARN("domain is missing in hip report for %s - %s\r\n", address, user);
        return;
    }
    const char* userName = ChildValue(hip, "user-name");
    if (userName == nullptr) {
        KA_LOG_WARN("user-name is missing in hip report for %s - %s\r\n", address, user);
        return;
    }
    // The table stores names lower-cased: compare the report's name in the same form.
    char composed[1024];
    // Example: domain "CORP" and user-name "Alice" give "corp\alice", which must equal user.
    qrv_snprintf(composed, sizeof(composed), "%s\\%s", domain, userName);
    qrv_utf8_lowercase(composed, sizeof(composed));
    if (strcmp(composed, user) != 0) {
        KA_LOG_WARN("user-name not matched (%s, %s)\r\n", composed, user);
        return;
    }
    if (ChildValue(hip, "host-name") == nullptr) {
        KA_LOG_WARN("host-name is missing in hip report for %s - %s\r\n", address, user);
        return;
    }
    if (ChildValue(hip, "md5-sum") == nullptr) {
        KA_LOG_WARN("md5-sum is missing in hip report for %s - %s\r\n", address, user);
        return;
    }
    std::string path = XmlApiHipReportPath(ctx->m_hipReportsDir, address);
    if (path.empty())
        return;
    qrv_obj_set_value(hip, "hip-report");
    char* body = nullptr;
    size_t bodyLen = 0;
    // body is allocated from ctx->m_alloc and freed with its terminator counted, once it has been
    // copied into text.
    if (qrv_obj_xml_to_xml_buf(ctx->m_alloc, hip, 1, nullptr, 0, &body, &bodyLen) != 0) {
        KA_LOG_ERROR("qrv_obj_xml_to_xml_buf() failed\r\n");
        return;
    }
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
        "<uid-message>\n  <version>1.0</version>\n  <type>update</type>\n  <payload>\n"
        "    <login>\n      <entry name=\"";
    text += qrv_xml_escape_str(user);
    text += "\" ip=\"";
    text += qrv_xml_escape_str(address);
    text += "\">\n";
    text.append(body, bodyLen);
    text += "      </entry>\n    </login>\n  </payload>\n</uid-message>\n";
    qrv_free(ctx->m_alloc, body, bodyLen + 1);
    // The body is the peer's own report, so the whole document is checked before it is written.
    if (!qrv_xml_text_valid(text)) {
        KA_LOG_ERROR("Not writing the hip report of %s - %s: it holds a character XML does not "
                     "allow\r\n",
                     address, user);
        return;
    }
    if (kestrin::ReplaceFile(path, text.data(), text.size()) != 0)
        KA_LOG_ERROR("Failed to write %s. error %u\r\n", path.c_str(),
                     static_cast<unsigned>(kestrin::GetLastError()));
}

// ---------------------------------------------------------------------------------------------
// Documents

int XmlApiProcessUidMessage(XmlApiContext* ctx, const char* text, std::string& reply,
                            uint32_t threadId, int cacheFile, const char* source)
{
    // Taken once, so every login in one message gets the same time.
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    char err[QRV_OBJ_XML_ERR_SIZE];
    std::unique_ptr<qrv_objdb, ObjdbDeleter> db(qrv_obj_xml_from_buf(ctx->m_alloc, text, 0, err));
    if (!db) {
        // Document-level failures use general entries, because no section element is open yet.
        XmlApiAddErrorEntry(reply, 0, "failed to parse xml from buffer", "");
        KA_LOG_ERROR("qrv_obj_xml_from_buf() failed. error: %s\n\r\n", err);
        return -1;
    }
    qrv_obj* root = qrv_objdb_get_root_obj(db.get());
    if (root == nullptr) {
        XmlApiAddErrorEntry(reply, 0, "failed to derive xml root", "");
        KA_LOG_ERROR("qrv_objdb_get_root_obj () failed\n\r\n");
        return -1;
    }
    qrv_obj* payload = qrv_obj_find_tag(root, "payload");
    if (payload == nullptr) {
        XmlApiAddErrorEntry(reply, 0, "no payload in xml api data", "");
        KA_LOG_DEBUG("no payload in xml api data\r\n");
        return -1;
    }

    bool error = false;
    // Without the service, login and logout entries fail without a reply entry of their own.
    CUserIpMap* map = g_pKaService != nullptr ? &g_pKaService->m_userIpMap : nullptr;
    // s 0 and 1 are login and logout (user names); s 2 and 3 are register and unregister. Sections
    // are handled in this order, whatever their order in the document.
    static const char* const kSections[] = {"login", "logout", "register", "unregister"};
    for (int s = 0; s < 4; ++s) {
        qrv_obj* section = qrv_obj_find_tag(payload, kSections[s]);
        if (section == nullptr)
            continue;
        EntryIter it(section);
        // Failure here ends the message; entries of earlier sections stay applied.
        if (!it.Ok()) {
            std::string msg = std::string("internal error scanning ") + kSections[s] + " tag";
            XmlApiAddErrorEntry(reply, 0, msg.c_str(), "");
            KA_LOG_ERROR("qrv_obj_iter_construct() failed\n\r\n");
            return -1;
        }
        // Each section found is echoed, even when every entry in it is refused.
        reply += std::string("    <") + kSections[s] + ">\n";
        while (qrv_obj* entry = it.Next()) {
            // One rule for every entry: text the agent would have to write must be XML text,
            // and a user name must fit the saved maps' lines.
            const char* fault = ElementFault(entry);
            const char* entryName = qrv_obj_get_value(entry);
            // The name rule applies only to login and logout, whose names go into the saved maps.
            if (fault == nullptr && s < 2 && entryName != nullptr && !qrv_xml_name_valid(entryName))
                fault = kBadNameMessage;
            if (fault != nullptr) {
                // ip (and name, for login and logout) are quoted back escaped, so refused text
                // cannot spoil the reply.
                std::string attrs = XmlApiAttr("ip", qrv_obj_get_attr(entry, "ip"));
                if (s < 2)
                    attrs = XmlApiAttr("name", entryName) + " " + attrs;
                RefuseEntry(reply, kSections[s], fault, attrs);
                error = true;
                continue;
            }
            if (s >= 2) {
                // s == 2 selects register; cacheFile and source are passed down so that cache
                // loads and VM sources are told apart.
                if (qrv_kestrin_xmlapi_regip_entry(ctx, entry, s == 2, reply, cacheFile, source) < 0)
                    error = true;
                continue;
            }
            const char* name = qrv_obj_get_value(entry);
            const char* ip = qrv_obj_get_attr(entry, "ip");
            if (Empty(name) || Empty(ip)) {
                const char* msg = s == 0 ? "Missing name or ip for login entry\n"
                                         : "Missing name or ip for logout entry\n";
                XmlApiAddErrorEntry(reply, 0, msg, "");
                KA_LOG_ERROR("%s\r\n", msg);
                error = true;
                continue;
            }
            if (map == nullptr) {
                error = true;
                continue;
            }
            int rc;
            if (s == 0) {
                uint32_t timeout = LoginTimeout(qrv_obj_get_attr(entry, "timeout"));
                // The login's hip-report child, if any, is passed along with the entry, owned as
                // XMLAPI.
                rc = map->AddEntry(ip, name, std::string(), now, timeout, KA_OWNER_XMLAPI, nullptr,
                                   threadId, reply, 0, 0, 1, qrv_obj_find_tag(entry, "hip-report"));
            } else {
                rc = map->AddDelEntry(ip, name, KA_OWNER_XMLAPI, reply, 1, 1);
            }
            // A failing entry marks the message as failed, but the remaining entries are still
            // applied.
            if (rc < 0)
                error = true;
        }
        reply += std::string("    </") + kSections[s] + ">\n";
    }
    if (qrv_obj* groups = qrv_obj_find_tag(payload, "groups")) {
        reply += "    <groups>\n";
        // The groups element is closed before a failure returns, so the reply stays well formed;
        // the root check below is then skipped.
        int rc = qrv_kestrin_xmlapi_groups_proc(ctx, groups, reply);
        reply += "    </groups>\n";
        if (rc < 0)
            return -1;
    }
    // The entries were taken; what is left may stand anywhere else in the document, which goes
    // to the firewalls as it is when it is answered with success.
    if (!error) {
        // Entries applied above stay applied; a fault elsewhere in the document only turns the
        // answer into a failure.
        if (const char* fault = ElementFault(root)) {
            KA_LOG_DEBUG("xml api document refused: %s\r\n", fault);
            XmlApiAddErrorEntry(reply, 0, fault, "");
            return -1;
        }
    }
    // -1 when any entry failed or was refused.
    return error ? -1 : 0;
}
