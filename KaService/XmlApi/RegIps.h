#pragma once
// The store of registered IP addresses with tags: per address its tags, per tag the parties
// (sources) that registered it. XML API requests and cache files register as "XMLAPI" and make
// an address persistent; VM sources register under their own names and are not persistent.
//
// Two files in the install folder: "reg_ips.xml" (persistent addresses with their XMLAPI tags,
// read back at start) and "reg_ips-dump.xml" (every address and tag, sent to firewalls). Both
// are replaced whole (temporary file, flush, rename) and every value in them is XML-escaped.
#include "common/platform/Sync.h"
#include "common/runtime/qrv_alloc.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

struct qrv_hash;
struct qrv_vector;
struct XmlApiContext;

constexpr uint32_t QRV_REGIP_MAX_IPS = 500000;
constexpr uint32_t QRV_REGIP_MAX_TAGS = 64;
constexpr uint32_t QRV_REGIP_TAG_SIZE = 128;  // tag name with its NUL
// 2048 buckets gave chains of 250 at the 500000-address limit (seconds per full load).
constexpr uint32_t QRV_REGIP_BUCKETS = 65536;
constexpr uint32_t QRV_REGIP_KEY_LEN = 24;    // 16-byte address + 8 bytes (virtual system)

// Results of adding a tag and of removing a source from tags.
enum : int {
    QRV_REGIP_TAG_ADDED = 0,
    QRV_REGIP_TAG_EXISTS = -2,        // the tag was there; the source was added to it
    QRV_REGIP_SRC_EXISTS = -4,        // the tag had this source already
    QRV_REGIP_TAG_INVALID = -9,
    QRV_REGIP_TAG_LIMIT = -10,
    QRV_REGIP_UNREG_NO_TAG = -3,      // the address has no such tag
    QRV_REGIP_UNREG_NO_SRC = -5,      // the tag did not have this source
    QRV_REGIP_UNREG_SRC_REMOVED = 1,  // other sources keep the tag
    QRV_REGIP_UNREG_TAG_REMOVED = 2,
    QRV_REGIP_UNREG_IP_REMOVED = 3,
};

struct qrv_regip_tag {
    std::string m_name;                  // at most 127 bytes; compared exactly
    std::vector<std::string> m_sources;  // in the order they registered
    uint32_t m_xmlapi = 0;               // the source "XMLAPI" registered it
    uint32_t m_agent = 0;                // the source "AGENT" registered it
};

struct qrv_regip {
    std::vector<qrv_regip_tag> m_tags;  // in the order they were added; at most 64
    uint32_t m_fromAgent = 0;
    uint32_t m_persistent = 0;
};

struct qrv_regip_store {
    qrv_alloc_stats* m_alloc = nullptr;
    std::string m_installDir;  // ends in "/"; where both files are written
    // Guards m_table and every record in it. Taken after the mapping table's lock, never
    // before; nothing else is taken while it is held except the log lock.
    kestrin::CriticalSection m_lock;
    qrv_hash* m_table = nullptr;  // 24-byte key -> qrv_regip*; made on the first registration
    // Set when a tag is made or removed (or a cache file's non-persistent entry was skipped);
    // cleared by a save that wrote both files. Read without the lock by the periodic savers.
    std::atomic<uint32_t> m_changed{0};
};

// A new, empty store whose files live in installDir (ending in "/"), or null.
qrv_regip_store* qrv_kestrin_xmlapi_regip_construct(qrv_alloc_stats* stats,
                                                    const std::string& installDir);
// Clears the store and frees it. Null does nothing.
void qrv_kestrin_xmlapi_regip_destruct(qrv_regip_store* store);
// Frees every address with its tags and the table, under the lock; the store stays usable.
void qrv_kestrin_xmlapi_regip_clear(qrv_regip_store* store);

// Registers the address (16-byte form) with each tag of the list (128-byte tag names). source
// null: "XMLAPI", persistent. 0, or -1 when the store is full, the address cannot be added or a
// tag cannot be added at all; invalid, repeated and surplus tags are logged and skipped.
int qrv_kestrin_xmlapi_regip_register(qrv_regip_store* store, qrv_vector* tags,
                                      const uint8_t address[16], const char* addressText,
                                      const char* source);
// Removes the source's registration of each listed tag, or of every tag when the list is null
// or empty. Always 0.
int qrv_kestrin_xmlapi_regip_unregister(qrv_regip_store* store, qrv_vector* tags,
                                        const uint8_t address[16], const char* source);

// Writes both files. A file that cannot be written keeps the store marked as changed, so the
// next save tries again.
void qrv_kestrin_xmlapi_regip_save(qrv_regip_store* store);
// Reads "dynobj.xml" (deleted once read) and "reg_ips.xml" of the install folder through the
// request processor of ctx.
void qrv_kestrin_xmlapi_regip_load(XmlApiContext* ctx);
// Reads one cache file and hands it to the request processor. 0, or the reader's result.
int qrv_kestrin_xmlapi_load_cache_file(XmlApiContext* ctx, const std::string& path);

// Number of addresses held.
uint32_t qrv_kestrin_xmlapi_regip_count(qrv_regip_store* store);
// The tag names of an address, in order, with their sources ("name:src1,src2"); for tests and
// the dump. Empty when the address is not held.
std::vector<std::string> qrv_kestrin_xmlapi_regip_describe(qrv_regip_store* store,
                                                          const uint8_t address[16]);

// Splits a document of the form both files hold into documents of the same form, each with a
// share of the entries and none longer than maxBytes unless one entry alone is. So a dump too
// large for one message reaches a firewall in several. false when the text is not of that form.
bool qrv_kestrin_xmlapi_regip_split_dump(const std::string& text, size_t maxBytes,
                                         std::vector<std::string>& docs);

// The text form of a 16-byte address: dotted IPv4 for an IPv4-mapped address, else IPv6.
std::string qrv_kestrin_xmlapi_ip_text(const uint8_t address[16]);
