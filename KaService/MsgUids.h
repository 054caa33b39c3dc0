#pragma once
// CMsgUids: the reference-counted update message. One framed message (op reply, cmd user_ip)
// whose XML body, ip_users, lists added and deleted mappings of users and machines in the
// lists add_list, del_list, machine_add_list and machine_del_list (each present once it holds
// an entry, in the order of their first entry), at most 31 entries in all.
//
// Lifecycle: made, initialised, filled and composed by its maker, then either written and
// released by the maker (table sends) or handed to the firewall link's SendUids, after which
// every queue that holds it has one reference and the last Release frees it. The count starts
// at 0, so a single Release also frees a message that was never handed over. The contents are
// written only by the maker before the hand-over.
#include "common/runtime/qrv_alloc.h"

#include <atomic>
#include <cstdint>

struct qrv_obj;
struct qrv_objdb;
struct qrv_user_msg;

class CMsgUids final {
public:
    static constexpr int32_t kMaxEntries = 31;

    // A new message with every member 0 or null, or null when allocation fails.
    static CMsgUids* CreateInstance();

    // Makes the framed message and the body database. 0, or -1 after an Error line.
    virtual int Init(qrv_alloc_stats* alloc);
    // Frees the body database and the framed message and forgets m_alloc.
    virtual void Reset();

    // Adds an entry to the user lists (isUser 1) or machine lists, as an add (isAdd 1) or a
    // delete. 0, or -1 when the message already holds 31 entries or an element cannot be made.
    int AddEntry(const char* address, const char* name, uint32_t timestamp, uint32_t timeout,
                 int isAdd, int isUser);
    // Fills the framed message from the body. 0, or the encoding's negative code. May be
    // called again after further entries.
    int Compose();

    void AddRef() { m_refCount.fetch_add(1, std::memory_order_relaxed); }
    // Drops one reference and frees the message when none is left. 0.
    int Release();

    int32_t GetAddCount() const { return m_addCount; }
    int32_t GetDelCount() const { return m_delCount; }
    qrv_user_msg* GetMsg() const { return m_msg; }
    qrv_objdb* GetBodyDb() const { return m_bodyDB; }

private:
    CMsgUids() = default;
    ~CMsgUids() = default;

    std::atomic<int32_t> m_refCount{0};
    int32_t m_addCount = 0;
    int32_t m_delCount = 0;
    qrv_user_msg* m_msg = nullptr;
    qrv_alloc_stats* m_alloc = nullptr;
    qrv_objdb* m_bodyDB = nullptr;
    qrv_obj* m_root = nullptr;
    qrv_obj* m_addList = nullptr;
    qrv_obj* m_delList = nullptr;
    qrv_obj* m_machineAddList = nullptr;
    qrv_obj* m_machineDelList = nullptr;
};
