#pragma once
// The XML API request processor: parses one <uid-message> document and applies its payload
// sections (login, logout, register, unregister, groups) in that fixed order, appending the
// matching reply sections and error entries. Also the group files ("dyngroups") and the
// HIP-report files ("hip-reports") that firewalls receive with the full table.
#include "common/runtime/qrv_alloc.h"

#include <cstdint>
#include <string>

struct qrv_obj;
struct qrv_regip_store;

// What the processor works on: the XML API server's statistics, store and folders. The
// server owns one; tests and benchmarks make their own.
struct XmlApiContext {
    qrv_alloc_stats* m_alloc = nullptr;
    qrv_regip_store* m_regIps = nullptr;
    std::string m_installDir;     // ends in "/"
    std::string m_dynGroupsDir;   // no trailing "/"
    std::string m_hipReportsDir;  // no trailing "/"
};

// Processes one document (NUL-terminated, starting at "<uid-message>"). reply receives the
// sections and error entries (the caller writes the payload element around them). threadId is
// handed to the mapping table for its log; cacheFile is nonzero for a cache file being read at
// start; source is null for XML API requests and cache files, else the VM source's name.
// 0 when the document parsed and every entry was applied, else -1.
int XmlApiProcessUidMessage(XmlApiContext* ctx, const char* text, std::string& reply,
                            uint32_t threadId, int cacheFile, const char* source);

// Writes the HIP-report file of a login the mapping table has just stored; user is the name
// as the table stores it. Runs under the mapping table's lock, under which a logout deletes the
// file, so a file never outlives its mapping. Reports that fail a check are logged and dropped.
void qrv_kestrin_xmlapi_hip_report_proc(XmlApiContext* ctx, qrv_obj* hipReport, const char* user,
                                        const char* address);

// The file of a group: <dir>/<name>.xml where <name> is the URL-safe Base64 form of the
// lower-cased group name (no "/" can appear); a name longer than 150 bytes uses its first 150
// bytes followed by "." and the MD5 of the whole name, so every group gets its own file.
std::string XmlApiGroupFilePath(const std::string& dir, const std::string& lowerName);
// The HIP-report file of an address: <dir>/<canonical address text>.xml, so every spelling of
// one address names one file. Empty when the text is no address.
std::string XmlApiHipReportPath(const std::string& dir, const char* address);
