/*
 * Builds one device-list reply message. Init makes the message record and a body tree rooted at
 * "devices". AddDevice appends checked add_list entries until the 31-entry limit. ComposeDevices
 * sets op, cmd and success and composes the body into the record. Entries can only be added after
 * Init succeeded; the last Release frees the tree and the record through Reset before deleting the
 * object.
 */
#include "DvService/DeviceMap/MsgUids.h"

#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_obj.h"
#include "common/runtime/qrv_string.h"
#include "common/runtime/qrv_user_msg_mdm.h"

#include <cerrno>
#include <new>

CMsgUids* CMsgUids::CreateInstance()
{
    return new (std::nothrow) CMsgUids();
}

int CMsgUids::Init(qrv_alloc_stats* alloc)
{
    m_alloc = alloc;
    // A failed Init leaves whatever it already made in the members, and Reset frees it when the
    // last Release runs.
    if (!KA_CHECK_EVT(m_alloc))
        return -1;
    m_msg = qrv_mdm_msg_construct(alloc);
    if (!KA_CHECK_EVT(m_msg))
        return -1;
    m_bodyDB = qrv_objdb_construct(alloc, "devices", QRV_OBJ_NO_ID, QRV_USER_MSG_DB_BUCKETS);
    if (!KA_CHECK_EVT(m_bodyDB))
        return -1;
    m_root = qrv_objdb_get_root_obj(m_bodyDB);
    return 0;
}

void CMsgUids::Reset()
{
    if (m_bodyDB != nullptr)
        qrv_objdb_destruct(m_bodyDB);
    m_bodyDB = nullptr;
    m_root = nullptr;
    m_addList = nullptr;
    if (m_msg != nullptr)
        qrv_user_msg_destruct(m_msg);
    m_msg = nullptr;
    m_addCount = 0;
    m_delCount = 0;
}

int CMsgUids::Release()
{
    // fetch_sub returns the count before the decrement, so 1 or less means no holder is left; a
    // message never AddRef'd (count 0) is freed by its maker's single Release.
    if (m_refCount.fetch_sub(1, std::memory_order_acq_rel) <= 1) {
        Reset();
        delete this;
    }
    return 0;
}

int CMsgUids::AddDevice(const char* udid, const char* name, const char* user, const char* type)
{
    // The sum counts the entries already in the body: with kMaxEntries 31, the 32nd call (sum 31 >
    // 30) is refused. The call is also refused before Init made the root.
    if (m_addCount + m_delCount > kMaxEntries - 1 || m_root == nullptr)
        return -1;
    // Null pointers become empty text. The array is in tag order udid, user, name, type, while the
    // parameters pass name before user.
    const char* values[] = {udid != nullptr ? udid : "", user != nullptr ? user : "", name != nullptr ? name : "",
                            type != nullptr ? type : ""};
    // One value no parser reads would hide the other thirty devices of the message.
    for (const char* v : values) {
        if (!qrv_xml_text_valid(v)) {
            // The udid is printed only when it is valid text itself, so bytes XML cannot carry
            // never reach the log line.
            KA_LOG_EVT_ERROR("Device %s left out of the device list: not UTF-8 text XML allows\r\n",
                             qrv_xml_text_valid(values[0]) ? values[0] : "(unreadable udid)");
            return kRefused;
        }
    }
    // add_list is made by the first accepted entry, so a message without entries has no add_list
    // element.
    if (m_addList == nullptr && (m_addList = qrv_obj_add_tag(m_root, "add_list")) == nullptr) {
        KA_LOG_EVT_ERROR("Failed to add devices info add list obj.\r\n");
        return -1;
    }
    qrv_obj* entry = qrv_obj_add_tag(m_addList, "entry");
    if (entry == nullptr || !qrv_obj_add_tag_value(entry, "udid", values[0]) ||
        !qrv_obj_add_tag_value(entry, "user", values[1]) || !qrv_obj_add_tag_value(entry, "name", values[2]) ||
        !qrv_obj_add_tag_value(entry, "type", values[3])) {
        KA_LOG_EVT_ERROR("Failed to add device info list entry obj.\r\n");
        return -1;
    }
    ++m_addCount;
    return 0;
}

int CMsgUids::ComposeDevices()
{
    // Without a record (before Init or after Reset) the call returns before touching anything.
    if (m_msg == nullptr)
        return QRV_MDM_MSG_ERR_NO_MSG;
    m_msg->op = QRV_MDM_MSG_OP_REPLY;
    m_msg->cmd = QRV_MDM_MSG_CMD_DEVICES;
    qrv_user_msg_set_success(m_msg);
    qrv_user_msg_set_is_xml(m_msg, 1);
    // Compose runs only when the body was attached; either call's code is logged and returned.
    int rc = qrv_user_msg_set_big_body(m_msg, m_bodyDB);
    if (rc == 0)
        rc = qrv_user_msg_compose(m_msg);
    if (rc != 0) {
        KA_LOG_EVT_ERROR("Failed to compose devices msg with %d add %d delete. error %d\r\n", m_addCount, m_delCount,
                         rc);
        return rc;
    }
    KA_LOG_DEBUG("Composed devices msg with %d add and %d delete.\r\n", m_addCount, m_delCount);
    return 0;
}
