/*
 * Defines test doubles that record what the mapping-table code sends. The device link and the
 * connection turn each message into a UidMessage and parse its XML body into entries. A fake XML
 * API keeps the user and address of each HIP report, and a fake DC locator answers from a table of
 * flat names. The device link guards its records with one mutex and can be told to refuse a number
 * of sends first.
 */
#include "tests/KaService/support/UidTestDoubles.h"

#include "KaService/MappingTable/MsgUids.h"
#include "common/runtime/StrPairUpdate.h"
#include "common/runtime/qrv_obj.h"
#include "common/runtime/qrv_obj_xml.h"
#include "common/runtime/qrv_user_msg.h"

#include <cstring>

namespace {

// A missing child and a child without a value both give an empty string; present tells the two
// apart when the caller asks.
std::string ChildValue(qrv_obj* entry, const char* name, bool* present = nullptr)
{
    qrv_obj* child = qrv_obj_find_tag(entry, name);
    if (present != nullptr)
        *present = child != nullptr;
    const char* v = child != nullptr ? qrv_obj_get_value(child) : nullptr;
    return v != nullptr ? v : "";
}

UidMessage Record(qrv_user_msg* msg)
{
    UidMessage out;
    out.op = msg->op;
    out.cmd = msg->cmd;
    out.status = msg->status;
    out.isXml = msg->is_xml;
    // The body is cut at its first NUL within body_len, so a terminated buffer does not carry the
    // terminator into the string.
    if (msg->body != nullptr && msg->body_len > 0)
        out.body.assign(msg->body, strnlen(msg->body, msg->body_len));
    out.entries = ParseUidBody(out.body);
    return out;
}

}  // namespace

std::vector<UidEntry> ParseUidBody(const std::string& body, std::vector<std::string>* listOrder)
{
    std::vector<UidEntry> out;
    char err[QRV_OBJ_XML_ERR_SIZE];
    qrv_alloc_stats stats{};
    // A body that does not parse gives no entries rather than an error.
    qrv_objdb* db = qrv_obj_xml_from_buf(&stats, body.c_str(), 0, err);
    if (db == nullptr)
        return out;
    qrv_obj* root = qrv_objdb_get_root_obj(db);
    qrv_obj_iter* lists = qrv_obj_iter_construct(root);
    const char* listKey;
    qrv_obj* list;
    // Each child of the root is a list whose key becomes the list name of its entries. listOrder,
    // when given, receives every list name in visiting order, including lists with no entries.
    while (lists != nullptr && qrv_obj_iter_next(lists, &listKey, &list) == 0) {
        std::string listName(listKey);
        if (listOrder != nullptr)
            listOrder->push_back(listName);
        qrv_obj_iter* entries = qrv_obj_iter_construct(list);
        qrv_obj* entry;
        while (entries != nullptr && qrv_obj_iter_find(entries, "entry", &entry) == 0) {
            UidEntry e;
            e.list = listName;
            e.ip = ChildValue(entry, "ip");
            e.user = ChildValue(entry, "user");
            e.primary = ChildValue(entry, "primary_user_name");
            e.timestamp = ChildValue(entry, "timestamp");
            // hasTimeout tells an absent timeout apart from an empty one.
            e.timeout = ChildValue(entry, "timeout", &e.hasTimeout);
            out.push_back(e);
        }
        qrv_obj_iter_destruct(entries);
    }
    qrv_obj_iter_destruct(lists);
    qrv_objdb_destruct(db);
    return out;
}

int RecordingDevLink::SendUids(CMsgUids* msg)
{
    // While refuse is above zero, each call uses up one refusal and fails with -1 without
    // recording anything.
    if (refuse.load() > 0) {
        --refuse;
        return -1;
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        messages.push_back(Record(msg->GetMsg()));
    }
    msg->AddRef();
    msg->Release();
    return 0;
}

int RecordingDevLink::SendServerStatus(CStrPairUpdate* pair)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        serverStatuses.emplace_back(pair->m_first, pair->m_second);
    }
    pair->AddRef();
    pair->Release();
    return 0;
}

int RecordingDevLink::SendSourceStatus(CStrPairUpdate* pair)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        sourceStatuses.emplace_back(pair->m_first, pair->m_second);
    }
    pair->AddRef();
    pair->Release();
    return 0;
}

int RecordingDevLink::SendDomainMap(CStrPairUpdate* pair)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        domainPairs.emplace_back(pair->m_first, pair->m_second);
    }
    pair->AddRef();
    pair->Release();
    return 0;
}

int RecordingConnection::WriteMsg(qrv_user_msg* msg)
{
    messages.push_back(Record(msg));
    // With stopAfterWrites set to N, the Nth recorded write sets stop; a value of 0 never stops.
    if (stopAfterWrites != 0 && messages.size() >= stopAfterWrites)
        stop = true;
    return 0;
}

void FakeXmlApi::HipReportProc(qrv_obj* hipReport, const char* user, const char* address)
{
    (void)hipReport;
    reports.emplace_back(user, address);
}

uint32_t FakeDcLocator::DsGetDcName(const std::string& domain, unsigned flags, kestrin::DcInfo& out)
{
    (void)flags;
    // Every lookup is counted, found or not, so tests can check how often a domain was resolved.
    lookups[domain]++;
    auto it = flatNames.find(domain);
    // A domain missing from flatNames fails with ERROR_NO_SUCH_DOMAIN and leaves out untouched.
    if (it == flatNames.end())
        return kestrin::ERROR_NO_SUCH_DOMAIN;
    out.domainName = it->second;
    return 0;
}
