/*
 * Builds the ip_users update message. Init makes the framed message and an object database whose
 * root gets up to four list elements on demand. AddEntry appends one entry element with ip, user
 * and timestamp children, plus timeout for adds, and the add and delete counts cap the total.
 * Compose encodes the database into the framed message as an XML reply. Release frees everything
 * when the last reference is dropped.
 */
#include "KaService/MsgUids.h"

#include "KaService/NameNormalize.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_obj.h"
#include "common/runtime/qrv_user_msg.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace {

constexpr uint32_t kBodyBuckets = 1024;

}  // namespace

CMsgUids* CMsgUids::CreateInstance()
{
    return new (std::nothrow) CMsgUids();
}

int CMsgUids::Init(qrv_alloc_stats* alloc)
{
    m_alloc = alloc;
    // A failed step returns -1 and keeps whatever was made before it; Reset, reached through
    // Release, frees that part.
    if (!KA_CHECK(m_alloc))
        return -1;
    m_msg = qrv_user_msg_construct(m_alloc);
    if (!KA_CHECK(m_msg))
        return -1;
    m_bodyDB = qrv_objdb_construct(m_alloc, "ip_users", 0, kBodyBuckets);
    if (!KA_CHECK(m_bodyDB))
        return -1;
    m_root = qrv_objdb_get_root_obj(m_bodyDB);
    return 0;
}

void CMsgUids::Reset()
{
    if (m_bodyDB != nullptr)
        qrv_objdb_destruct(m_bodyDB);
    if (m_msg != nullptr)
        qrv_user_msg_destruct(m_msg);
    m_bodyDB = nullptr;
    m_msg = nullptr;
    m_root = nullptr;
    // The list pointers lived in the freed database, so they are cleared as well. A later AddEntry
    // then returns -1, because m_root is null.
    m_addList = m_delList = m_machineAddList = m_machineDelList = nullptr;
    m_alloc = nullptr;
}

int CMsgUids::AddEntry(const char* address, const char* name, uint32_t timestamp,
                       uint32_t timeout, int isAdd, int isUser)
{
    // The check runs before anything is added, so at most 31 entries exist. With 31 already
    // present, 31 > 30 refuses the call.
    if (m_addCount + m_delCount > kMaxEntries - 1 || m_root == nullptr)
        return -1;

    struct ListChoice {
        qrv_obj** list;
        const char* tag;
        const char* failed;
    };
    const ListChoice choices[4] = {
        {&m_addList, "add_list", "Failed to add user info add list obj.\r\n"},
        {&m_delList, "del_list", "Failed to add user info delete list obj.\r\n"},
        {&m_machineAddList, "machine_add_list", "Failed to add user info machine add list obj.\r\n"},
        {&m_machineDelList, "machine_del_list", "Failed to add user info machine delete list obj.\r\n"},
    };
    // Index 0 is a user add, 1 a user delete, 2 a machine add and 3 a machine delete. For example,
    // isUser 0 with isAdd 0 picks machine_del_list.
    const ListChoice& choice = choices[(isUser ? 0 : 2) + (isAdd ? 0 : 1)];
    // A list element is made with its first entry, which fixes the order of the lists in the body.
    if (*choice.list == nullptr) {
        *choice.list = qrv_obj_add_tag(m_root, choice.tag);
        if (*choice.list == nullptr) {
            KA_LOG_ERROR("%s", choice.failed);
            return -1;
        }
    }
    qrv_obj* entry = qrv_obj_add_tag(*choice.list, "entry");
    if (entry == nullptr) {
        KA_LOG_ERROR("Failed to add user info list entry obj.\r\n");
        return -1;
    }

    // A child element that cannot be made is left out of the entry.
    qrv_obj_add_tag_value(entry, "ip", address);
    // A name with '@' is stored normalised as user, and the name as given is kept as
    // primary_user_name. Other names go as they are, and a null name goes as empty.
    if (name != nullptr && name[0] != '\0' && strchr(name, '@') != nullptr) {
        qrv_obj_add_tag_value(entry, "user", NormalizeUser(name).c_str());
        qrv_obj_add_tag_value(entry, "primary_user_name", name);
    } else {
        qrv_obj_add_tag_value(entry, "user", name != nullptr ? name : "");
    }
    char number[32];
    snprintf(number, sizeof(number), "%u", timestamp);
    qrv_obj_add_tag_value(entry, "timestamp", number);
    // Only adds carry a timeout. The counts move once the entry element exists, even if some of
    // its children were left out.
    if (isAdd) {
        snprintf(number, sizeof(number), "%u", timeout);
        qrv_obj_add_tag_value(entry, "timeout", number);
        m_addCount++;
    } else {
        m_delCount++;
    }
    return 0;
}

int CMsgUids::Compose()
{
    if (m_msg == nullptr || m_bodyDB == nullptr)
        return QRV_USER_MSG_ERR_NO_MSG;
    // A record composed before starts afresh; op, cmd, status and is_xml are set again below.
    qrv_user_msg_reset(m_msg);
    qrv_user_msg_set_op(m_msg, QRV_USER_MSG_OP_REPLY);
    qrv_user_msg_set_cmd(m_msg, QRV_USER_MSG_CMD_USER_IP);
    qrv_user_msg_set_status(m_msg, 1);
    qrv_user_msg_set_is_xml(m_msg, 1);
    // The second encoding step runs only when the body step returns 0.
    int rc = qrv_user_msg_bodydb_to_body(m_msg, m_bodyDB);
    if (rc == 0)
        rc = qrv_user_msg_msgdb_to_msg(m_msg);
    if (rc != 0) {
        KA_LOG_ERROR("Failed to compose ip-users msg with %d add %d delete. error %d\r\n",
                     m_addCount, m_delCount, rc);
        return rc;
    }
    KA_LOG_DEBUG("Composed ip-users msg with %d add and %d delete.\r\n", m_addCount, m_delCount);
    return 0;
}

int CMsgUids::Release()
{
    // fetch_sub returns the count before the drop. From the starting 0, one Release gives 0-1 = -1
    // and frees; after one AddRef it gives 1-1 = 0 and frees.
    if (m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1 >= 1)
        return 0;
    KA_LOG_VERBOSE("MsgUids is freed.\r\n");
    Reset();
    delete this;
    return 0;
}
