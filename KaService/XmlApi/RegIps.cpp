/*
 * Keeps the registered-address store, a hash table under the store's lock that maps 16-byte
 * addresses to records; each record holds tags, and each tag holds the sources that asked for it.
 * Register and unregister add or remove one source on tags. A record is created for its first tag
 * and freed when its last tag goes, because the hash owns the records and frees them through
 * ReleaseRecord. Save writes two uid-message update documents into the install directory: the dump
 * file gets every record, and the cache file gets only persistent records with their XMLAPI tags.
 * Load replays the cache file through XmlApiProcessUidMessage, and split_dump cuts a dump into
 * smaller documents.
 */
#include "KaService/XmlApi/RegIps.h"

#include "KaService/XmlApi/XmlApiRequests.h"
#include "common/platform/Files.h"
#include "common/platform/LastError.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_file.h"
#include "common/runtime/qrv_hash.h"
#include "common/runtime/qrv_prefix.h"
#include "common/runtime/qrv_string.h"
#include "common/runtime/qrv_vector.h"

#include <cstring>
#include <new>
#include <string_view>
#include <strings.h>

namespace {

// Source names kept in a tag's source list. XMLAPI is used when the caller gives no source; a tag
// that has it is marked m_xmlapi, and that mark decides whether the tag reaches the cache file.
constexpr const char* kSrcXmlApi = "XMLAPI";
constexpr const char* kSrcAgent = "AGENT";
// File names appended directly to the store's or context's install directory.
constexpr const char* kRegIpsFile = "reg_ips.xml";
constexpr const char* kRegIpsDumpFile = "reg_ips-dump.xml";
constexpr const char* kDynObjFile = "dynobj.xml";

// Zero-filling the bytes after the address makes the same address always give byte-identical keys,
// which the hash compares over the full QRV_REGIP_KEY_LEN.
void MakeKey(uint8_t key[QRV_REGIP_KEY_LEN], const uint8_t address[16])
{
    memset(key, 0, QRV_REGIP_KEY_LEN);
    memcpy(key, address, 16);
}

// Release callback of the hash. The table's value is the record pointer itself, so deleting an
// entry or destroying the table deletes the record.
void ReleaseRecord(void* value, uint32_t valueLen, void* arg)
{
    (void)valueLen;
    (void)arg;
    delete *static_cast<qrv_regip**>(value);
}

// Returns null while no table exists yet. The table is only built by the first registration.
qrv_regip* FindIp(qrv_regip_store* store, const uint8_t key[QRV_REGIP_KEY_LEN])
{
    if (store->m_table == nullptr)
        return nullptr;
    qrv_hash_entry* e = qrv_hash_find(store->m_table, key, QRV_REGIP_KEY_LEN);
    return e != nullptr ? *static_cast<qrv_regip**>(qrv_hash_entry_value(e)) : nullptr;
}

// A record's persistent and from-agent flags are the OR of its tags' XMLAPI and AGENT marks. This
// is run after sources are removed so the flags drop when the last marked tag loses its source.
void RecomputeFlags(qrv_regip* ip)
{
    ip->m_persistent = 0;
    ip->m_fromAgent = 0;
    for (const qrv_regip_tag& tag : ip->m_tags) {
        ip->m_persistent |= tag.m_xmlapi;
        ip->m_fromAgent |= tag.m_agent;
    }
}

}  // namespace

std::string qrv_kestrin_xmlapi_ip_text(const uint8_t address[16])
{
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    char text[64];
    const char* out = memcmp(address, kMapped, 12) == 0
                          ? qrv_ipv4_to_str(address + 12, text, sizeof(text))
                          : qrv_ip_to_str(address, text, sizeof(text));
    // A failed conversion gives an empty string, not an error.
    return out != nullptr ? std::string(out) : std::string();
}

qrv_regip_store* qrv_kestrin_xmlapi_regip_construct(qrv_alloc_stats* stats,
                                                    const std::string& installDir)
{
    // The table is not built here. It is created lazily by the first registration.
    qrv_regip_store* store = new (std::nothrow) qrv_regip_store();
    if (store == nullptr)
        return nullptr;
    store->m_alloc = stats;
    store->m_installDir = installDir;
    return store;
}

void qrv_kestrin_xmlapi_regip_clear(qrv_regip_store* store)
{
    if (store == nullptr)
        return;
    // Destroying the table frees every record through ReleaseRecord. The store stays usable, and
    // the next registration builds a new table.
    std::lock_guard<kestrin::CriticalSection> guard(store->m_lock);
    if (store->m_table != nullptr) {
        qrv_hash_destruct(store->m_table);
        store->m_table = nullptr;
    }
}

void qrv_kestrin_xmlapi_regip_destruct(qrv_regip_store* store)
{
    if (store == nullptr)
        return;
    qrv_kestrin_xmlapi_regip_clear(store);
    delete store;
}

uint32_t qrv_kestrin_xmlapi_regip_count(qrv_regip_store* store)
{
    // The store must not be null. An empty store that has no table yet counts 0.
    std::lock_guard<kestrin::CriticalSection> guard(store->m_lock);
    return store->m_table != nullptr ? store->m_table->m_count : 0;
}

// 1 when the name may be a tag: shorter than 128 bytes and not a logic word.
static int qrv_kestrin_xmlapi_regip_tag_is_valid(const char* name)
{
    size_t len = strlen(name);
    int valid = 1;
    // The limit is QRV_REGIP_TAG_SIZE bytes excluding the terminator. The logic-word check is
    // case-insensitive, so "AND" and "Or" are refused while "andy" is accepted.
    if (len >= QRV_REGIP_TAG_SIZE) {
        KA_LOG_ERROR("tag name (%s) is too long (%u bytes)\n\r\n", name,
                     static_cast<unsigned>(len));
        valid = 0;
    } else if ((len == 3 && (strcasecmp(name, "and") == 0 || strcasecmp(name, "not") == 0)) ||
               (len == 2 && strcasecmp(name, "or") == 0)) {
        KA_LOG_ERROR("tag name (%s) can not be a logic operation name\n\r\n", name);
        valid = 0;
    } else if (!qrv_xml_text_valid(name)) {
        // It could never be written to the files the firewalls read.
        KA_LOG_ERROR("tag name (%s) is not UTF-8 text XML allows\r\n", name);
        valid = 0;
    }
    if (!valid)
        KA_LOG_ERROR("tag name (%s) is not valid\n\r\n", name);
    return valid;
}

static int qrv_kestrin_xmlapi_regip_tag_add_src(qrv_regip_tag* tag, const char* source)
{
    // A null or empty source gives -1, which callers treat as a hard failure rather than a skipped
    // tag.
    if (source == nullptr || source[0] == '\0') {
        KA_LOG_ERROR("empty src name\n\r\n");
        return -1;
    }
    // One tag never lists the same source twice. A repeat returns QRV_REGIP_SRC_EXISTS and changes
    // nothing.
    for (const std::string& s : tag->m_sources) {
        if (qrv_strcmp_safe(s.c_str(), source) == 0) {
            KA_LOG_DEBUG("src %s exists already\n\r\n", source);
            return QRV_REGIP_SRC_EXISTS;
        }
    }
    tag->m_sources.emplace_back(source);
    if (strcmp(source, kSrcXmlApi) == 0)
        tag->m_xmlapi = 1;
    else if (strcmp(source, kSrcAgent) == 0)
        tag->m_agent = 1;
    return 0;
}

// Under the store's lock.
static int qrv_kestrin_xmlapi_regip_add_tag(qrv_regip_store* store, qrv_regip* ip,
                                            const char* name, const char* source)
{
    if (name == nullptr) {
        KA_LOG_ERROR("empty tag name\n\r\n");
        return -1;
    }
    if (!qrv_kestrin_xmlapi_regip_tag_is_valid(name))
        return QRV_REGIP_TAG_INVALID;
    for (qrv_regip_tag& tag : ip->m_tags) {
        // Compares by content, because m_name is a std::string.
        if (tag.m_name == name) {
            int rc = qrv_kestrin_xmlapi_regip_tag_add_src(&tag, source);
            KA_LOG_DEBUG("tag %s exists already\n\r\n", name);
            // For a tag that already exists, the source is added if new. The result is still
            // reported as TAG_EXISTS, or SRC_EXISTS or -1 from adding the source, and m_changed is
            // not set on this path.
            return rc != 0 ? rc : QRV_REGIP_TAG_EXISTS;
        }
    }
    // The per-address limit only applies to new tags. Adding a source to an existing tag is never
    // limited.
    if (ip->m_tags.size() >= QRV_REGIP_MAX_TAGS) {
        KA_LOG_ERROR("total number of tags exceeds the limit %d\n\r\n",
                     static_cast<int>(QRV_REGIP_MAX_TAGS));
        return QRV_REGIP_TAG_LIMIT;
    }
    qrv_regip_tag tag;
    tag.m_name = name;
    int rc = qrv_kestrin_xmlapi_regip_tag_add_src(&tag, source);
    if (rc != 0)
        return -1;
    ip->m_tags.push_back(std::move(tag));
    // Marks the store for the next SaveChangedRegisteredAddresses-style save.
    store->m_changed = 1;
    return 0;
}

// Under the store's lock.
static qrv_regip* qrv_kestrin_xmlapi_regip_add_ip(qrv_regip_store* store,
                                                  const uint8_t key[QRV_REGIP_KEY_LEN],
                                                  const char* addressText, uint32_t persistent)
{
    if (store->m_table == nullptr) {
        KA_LOG_DEBUG("construct hash table for registered ips\n\r\n");
        // ReleaseRecord is passed so the table owns and frees every record stored in it.
        store->m_table =
            qrv_hash_construct(store->m_alloc, QRV_REGIP_BUCKETS, &ReleaseRecord, nullptr);
        if (store->m_table == nullptr) {
            KA_LOG_ERROR("qrv_hash_construct() failed\n\r\n");
            return nullptr;
        }
    }
    KA_LOG_DEBUG("add registered ip %s in vsys %u\n\r\n", addressText, 0u);
    qrv_regip* ip = new (std::nothrow) qrv_regip();
    if (ip == nullptr)
        return nullptr;
    ip->m_persistent = persistent;
    // Stores the pointer bytes (sizeof(ip)) as the value. If the insert fails, the table never
    // took the record, so it is deleted here.
    if (qrv_hash_insert(store->m_table, key, QRV_REGIP_KEY_LEN, &ip, sizeof(ip)) != 0) {
        delete ip;
        return nullptr;
    }
    return ip;
}

int qrv_kestrin_xmlapi_regip_register(qrv_regip_store* store, qrv_vector* tags,
                                      const uint8_t address[16], const char* addressText,
                                      const char* source)
{
    if (tags == nullptr || tags->m_count == 0) {
        KA_LOG_DEBUG("skip regip_reg since no tag is found\n\r\n");
        return 0;
    }
    // With no source, the registration counts as XMLAPI and makes the record persistent. For
    // example, register(tags, addr, text, nullptr) gives src "XMLAPI" and persistent 1, while
    // source "AGENT" gives persistent 0.
    const char* src = source != nullptr ? source : kSrcXmlApi;
    uint32_t persistent = source == nullptr ? 1 : 0;

    uint8_t key[QRV_REGIP_KEY_LEN];
    MakeKey(key, address);
    std::lock_guard<kestrin::CriticalSection> guard(store->m_lock);
    // Checked under the lock, so concurrent registrations cannot pass the limit together.
    if (store->m_table != nullptr && store->m_table->m_count >= QRV_REGIP_MAX_IPS) {
        KA_LOG_ERROR("max num of registered IP is reached\n\r\n");
        return -1;
    }
    qrv_regip* ip = FindIp(store, key);
    if (ip == nullptr) {
        ip = qrv_kestrin_xmlapi_regip_add_ip(store, key, addressText, persistent);
        if (ip == nullptr) {
            KA_LOG_ERROR("failed to add registered ip %s.\n\r\n", addressText);
            return -1;
        }
    } else {
        // The from-agent mismatch is only logged, and nothing is changed for it.
        if (ip->m_fromAgent)
            KA_LOG_INFO("from_agent flag registered ip %s does not match\n\r\n", addressText);
        if (ip->m_persistent != persistent) {
            KA_LOG_INFO("persistency of registered ip %s does not match\n\r\n", addressText);
            // Persistence only grows here. A persistent registration marks an existing record
            // persistent, but a non-persistent one never clears the mark.
            ip->m_persistent |= persistent;
        }
    }
    // Tags that are duplicate, invalid or over the limit are logged and skipped. Any other result
    // stops the loop with -1, and tags already added for this address stay in place.
    for (uint32_t i = 0; i < tags->m_count; ++i) {
        const char* tag = static_cast<const char*>(qrv_vector_at(tags, i));
        int rc = qrv_kestrin_xmlapi_regip_add_tag(store, ip, tag, src);
        KA_LOG_DEBUG("reg ip %s with tag %s in vsys %d\n\r\n", addressText, tag, 0);
        switch (rc) {
        case QRV_REGIP_TAG_ADDED:
            break;
        case QRV_REGIP_TAG_EXISTS:
        case QRV_REGIP_SRC_EXISTS:
            KA_LOG_WARN("tag %s for ip %s exists, ignore\n\r\n", tag, addressText);
            break;
        case QRV_REGIP_TAG_INVALID:
            KA_LOG_WARN("tag %s for ip %s is not valid, ignore\n\r\n", tag, addressText);
            break;
        case QRV_REGIP_TAG_LIMIT:
            KA_LOG_WARN("total number of tags for ip %s exceeds the limit, ignore new tag %s\n\r\n",
                        addressText, tag);
            break;
        default:
            KA_LOG_ERROR("failed to add tag %s for ip %s\n\r\n", tag, addressText);
            return -1;
        }
    }
    return 0;
}

// Removes the source from the named tag (or every tag for null). Under the store's lock; the
// record is freed when its last tag goes.
static int qrv_kestrin_xmlapi_regip_unreg_tags(qrv_regip_store* store,
                                               const uint8_t key[QRV_REGIP_KEY_LEN],
                                               qrv_regip* ip, const char* name, const char* source)
{
    // Result codes move from NO_TAG to NO_SRC, SRC_REMOVED and TAG_REMOVED as matching proceeds.
    // With name null, the result describes the last tag that was processed.
    int result = QRV_REGIP_UNREG_NO_TAG;
    bool recompute = false;
    // The index is advanced by hand because erasing a tag shifts the next one into position i.
    for (size_t i = 0; i < ip->m_tags.size();) {
        qrv_regip_tag& tag = ip->m_tags[i];
        if (name != nullptr && tag.m_name != name) {
            ++i;
            continue;
        }
        result = QRV_REGIP_UNREG_NO_SRC;
        for (size_t s = 0; s < tag.m_sources.size(); ++s) {
            if (qrv_strcmp_safe(tag.m_sources[s].c_str(), source) == 0) {
                tag.m_sources.erase(tag.m_sources.begin() + static_cast<long>(s));
                result = QRV_REGIP_UNREG_SRC_REMOVED;
                if (strcmp(source, kSrcXmlApi) == 0)
                    tag.m_xmlapi = 0;
                else if (strcmp(source, kSrcAgent) == 0)
                    tag.m_agent = 0;
                recompute = true;
                break;
            }
        }
        // A tag left with no sources is dropped. With name null the loop continues without ++i so
        // the shifted tag is examined next.
        if (tag.m_sources.empty()) {
            ip->m_tags.erase(ip->m_tags.begin() + static_cast<long>(i));
            store->m_changed = 1;
            result = QRV_REGIP_UNREG_TAG_REMOVED;
            if (name != nullptr)
                break;
            continue;
        }
        if (name != nullptr)
            break;
        ++i;
    }
    // A record that still has tags keeps its memory. Its flags are refreshed only if some source
    // was actually removed.
    if (!ip->m_tags.empty()) {
        if (recompute)
            RecomputeFlags(ip);
        return result;
    }
    std::string text = qrv_kestrin_xmlapi_ip_text(key);
    KA_LOG_DEBUG("unregister ip %s in vsys %u\r\n", text.c_str(), 0u);
    // After this call ip is freed, so callers must not touch the record again once IP_REMOVED is
    // returned.
    qrv_hash_delete(store->m_table, key, QRV_REGIP_KEY_LEN);  // frees the record
    return QRV_REGIP_UNREG_IP_REMOVED;
}

int qrv_kestrin_xmlapi_regip_unregister(qrv_regip_store* store, qrv_vector* tags,
                                        const uint8_t address[16], const char* source)
{
    // The same default source as register, so an unregister with no source removes what a register
    // with no source added.
    const char* src = source != nullptr ? source : kSrcXmlApi;
    uint8_t key[QRV_REGIP_KEY_LEN];
    MakeKey(key, address);
    std::lock_guard<kestrin::CriticalSection> guard(store->m_lock);
    qrv_regip* ip = FindIp(store, key);
    // An unknown address is not an error. This function returns 0 on every path, and its outcomes
    // appear only in the log.
    if (ip == nullptr)
        return 0;
    std::string text = qrv_kestrin_xmlapi_ip_text(address);
    if (tags != nullptr && tags->m_count > 0) {
        for (uint32_t i = 0; i < tags->m_count; ++i) {
            const char* tag = static_cast<const char*>(qrv_vector_at(tags, i));
            int rc = qrv_kestrin_xmlapi_regip_unreg_tags(store, key, ip, tag, src);
            // IP_REMOVED must end the loop, because the record pointer has just been freed.
            if (rc == QRV_REGIP_UNREG_TAG_REMOVED || rc == QRV_REGIP_UNREG_IP_REMOVED) {
                KA_LOG_DEBUG("unreg ip %s with tag %s in vsys %d\n\r\n", text.c_str(), tag, 0);
                if (rc == QRV_REGIP_UNREG_IP_REMOVED) {
                    KA_LOG_DEBUG("remove registered ip %s in vsys %d since no tags associated "
                                 "with it any more\n\r\n",
                                 text.c_str(), 0);
                    break;
                }
            } else if (rc == QRV_REGIP_UNREG_NO_TAG) {
                KA_LOG_WARN("tag %s for ip %s does not exist, ignore unreg\n\r\n", tag,
                            text.c_str());
                break;
            }
        }
    } else if (qrv_kestrin_xmlapi_regip_unreg_tags(store, key, ip, nullptr, src) ==
               QRV_REGIP_UNREG_IP_REMOVED) {
        KA_LOG_DEBUG("unreg ip %s in vsys %d\n\r\n", text.c_str(), 0);
    }
    return 0;
}

std::vector<std::string> qrv_kestrin_xmlapi_regip_describe(qrv_regip_store* store,
                                                          const uint8_t address[16])
{
    std::vector<std::string> out;
    uint8_t key[QRV_REGIP_KEY_LEN];
    MakeKey(key, address);
    std::lock_guard<kestrin::CriticalSection> guard(store->m_lock);
    qrv_regip* ip = FindIp(store, key);
    if (ip == nullptr)
        return out;
    for (const qrv_regip_tag& tag : ip->m_tags) {
        // One line per tag as "name:sources". For example, tag "web" with sources XMLAPI and AGENT
        // gives "web:XMLAPI,AGENT".
        std::string line = tag.m_name + ":";
        for (size_t s = 0; s < tag.m_sources.size(); ++s)
            line += (s ? "," : "") + tag.m_sources[s];
        out.push_back(std::move(line));
    }
    return out;
}

namespace {

// Writes one <entry> with the address and its persistent flag. When xmlapiOnly is set, only tags
// carrying the XMLAPI mark are written, so the cache file holds only what the XML API registered.
void AppendEntry(std::string& out, const std::string& ipText, const qrv_regip* ip, bool xmlapiOnly)
{
    out += "      <entry ip=\"";
    out += qrv_xml_escape_str(ipText);
    out += "\" vsys=\"0\" persistent=\"";
    out += ip->m_persistent ? "1" : "0";
    out += "\">\n        <tag>\n";
    for (const qrv_regip_tag& tag : ip->m_tags) {
        if (xmlapiOnly && !tag.m_xmlapi)
            continue;
        if (!qrv_xml_text_valid(tag.m_name)) {
            // The store refuses such names; should one be there, it stays out of the files.
            KA_LOG_ERROR("Not saving tag %s of ip %s: not UTF-8 text XML allows\r\n",
                         tag.m_name.c_str(), ipText.c_str());
            continue;
        }
        out += "          <member>";
        out += qrv_xml_escape_str(tag.m_name);
        out += "</member>\n";
    }
    out += "        </tag>\n      </entry>\n";
}

}  // namespace

// The lock is held while both documents are built and written, so no registration can change the
// table between the two files.
void qrv_kestrin_xmlapi_regip_save(qrv_regip_store* store)
{
    if (store == nullptr) {
        KA_LOG_INFO("No registered IP entries to save\n\r\n");
        return;
    }
    // The cache text is a uid-message update request, which is why load can feed reg_ips.xml
    // straight back through XmlApiProcessUidMessage.
    static const char kHead[] =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<uid-message>\n  <version>1.0</version>\n  <type>update</type>\n  <payload>\n"
        "    <register>\n";
    static const char kTail[] = "    </register>\n  </payload>\n</uid-message>\n";

    std::lock_guard<kestrin::CriticalSection> guard(store->m_lock);
    std::string cache = kHead;
    std::string dump = kHead;
    uint32_t count = 0;
    if (store->m_table != nullptr) {
        // About 150 bytes an address with two tags: growing a text of 75 MB step by step
        // costs more than writing it.
        dump.reserve(static_cast<size_t>(store->m_table->m_count) * 160);
        qrv_hash_iter* iter = qrv_hash_iter_construct(store->m_table);
        if (iter == nullptr) {
            KA_LOG_ERROR("qrv_hash_iter_construct() failed\n\r\n");
            return;  // still marked as changed: the next save retries
        }
        const void* key = nullptr;
        void* value = nullptr;
        while (qrv_hash_iter_next(iter, &key, nullptr, &value) != nullptr) {
            const qrv_regip* ip = *static_cast<qrv_regip**>(value);
            std::string text = qrv_kestrin_xmlapi_ip_text(static_cast<const uint8_t*>(key));
            AppendEntry(dump, text, ip, false);
            // Every record goes into the dump, and only persistent ones go into the cache.
            if (ip->m_persistent)
                AppendEntry(cache, text, ip, true);
        }
        qrv_hash_iter_destruct(iter);
        count = store->m_table->m_count;
    }
    cache += kTail;
    dump += kTail;
    if (store->m_table != nullptr)
        KA_LOG_DEBUG("saving %u registered IP entries\r\n", count);

    // Each file is replaced whole through a flushed temporary file, so a crash leaves the old
    // or the new file, never a missing or partial one.
    bool ok = true;
    for (auto [name, text] : {std::pair{kRegIpsFile, &cache}, std::pair{kRegIpsDumpFile, &dump}}) {
        std::string path = store->m_installDir + name;
        if (kestrin::ReplaceFile(path, text->data(), text->size()) != 0) {
            KA_LOG_ERROR("Failed to write %s. error %u\r\n", path.c_str(),
                         static_cast<unsigned>(kestrin::GetLastError()));
            ok = false;
        }
    }
    // m_changed is cleared only when both files were written. A failure on either one leaves the
    // store marked so the next save writes both again.
    if (ok)
        store->m_changed = 0;
}

int qrv_kestrin_xmlapi_load_cache_file(XmlApiContext* ctx, const std::string& path)
{
    char* data = nullptr;
    size_t size = 0;
    // On a read failure the error code is returned and the file is left alone.
    int rc = qrv_file_read(ctx->m_alloc, path.c_str(), &data, &size);
    if (rc != 0) {
        KA_LOG_ERROR("Cannot load cache file %s for XML-API. error %d\r\n", path.c_str(), rc);
        return rc;
    }
    std::string reply;
    // Runs as a cache file (cacheFile 1, thread 0, no source), and the reply is discarded. The
    // result is 0 once the file was read, whatever the processing did.
    XmlApiProcessUidMessage(ctx, data, reply, 0, 1, nullptr);
    qrv_free(ctx->m_alloc, data, size);
    return 0;
}

void qrv_kestrin_xmlapi_regip_load(XmlApiContext* ctx)
{
    std::string dynobj = ctx->m_installDir + kDynObjFile;
    // dynobj.xml is deleted only after a successful read, so a read failure leaves it for the next
    // load. reg_ips.xml is loaded after it and is kept.
    if (qrv_kestrin_xmlapi_load_cache_file(ctx, dynobj) == 0)
        kestrin::DeleteFile(dynobj);
    qrv_kestrin_xmlapi_load_cache_file(ctx, ctx->m_installDir + kRegIpsFile);
}

bool qrv_kestrin_xmlapi_regip_split_dump(const std::string& text, size_t maxBytes,
                                         std::vector<std::string>& docs)
{
    // docs is always emptied first, so on false it stays empty.
    docs.clear();
    // The head runs to the end of the line that opens the register element, the tail from the
    // start of the line that closes it; between them, entries end at their end tags.
    const size_t open = text.find("<register>");
    const size_t headEnd = open == std::string::npos ? open : text.find('\n', open);
    const size_t close = text.rfind("</register>");
    // False when either register tag is missing, when no line break follows "<register>", or when
    // the closing tag does not come after the head.
    if (headEnd == std::string::npos || close == std::string::npos || close <= headEnd)
        return false;
    const size_t lineStart = text.rfind('\n', close);
    // When no line break lies between the head and the closing tag, the tail starts at
    // "</register>" itself.
    const size_t tailStart = lineStart != std::string::npos && lineStart > headEnd ? lineStart + 1 : close;
    const std::string_view head(text.data(), headEnd + 1);
    const std::string_view tail(text.data() + tailStart, text.size() - tailStart);
    const std::string_view body(text.data() + headEnd + 1, tailStart - headEnd - 1);

    static constexpr std::string_view kEndTag = "</entry>";
    std::string chunk;
    size_t entries = 0;
    auto emit = [&]() {
        std::string doc;
        doc.reserve(head.size() + chunk.size() + tail.size());
        doc.append(head).append(chunk).append(tail);
        docs.push_back(std::move(doc));
        chunk.clear();
        entries = 0;
    };
    // Each entry runs to the end of the line that holds its "</entry>", so line breaks stay with
    // the entry they follow.
    for (size_t pos = 0; pos < body.size();) {
        size_t end = body.find(kEndTag, pos);
        if (end == std::string_view::npos) {
            chunk.append(body.substr(pos));  // what follows the last entry (its line end)
            break;
        }
        end = body.find('\n', end + kEndTag.size());
        end = end == std::string_view::npos ? body.size() : end + 1;
        const std::string_view entry = body.substr(pos, end - pos);
        // An entry that would push the document past maxBytes starts a new document. The entries >
        // 0 check keeps at least one entry per document, so one entry larger than maxBytes yields
        // a single oversized document. For example, with head 120, tail 45 and entries of 150
        // bytes under maxBytes 500, two entries fit (465) and the third would make 615, so it
        // starts the next document.
        if (entries > 0 && head.size() + chunk.size() + entry.size() + tail.size() > maxBytes)
            emit();
        chunk.append(entry);
        ++entries;
        pos = end;
    }
    // The final document is always emitted, so a dump with no entries still gives one document
    // made of head and tail.
    emit();
    return true;
}
