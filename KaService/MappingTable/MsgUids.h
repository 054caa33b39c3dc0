#pragma once
// CMsgUids: the reference-counted update message. One framed message (op reply, cmd user_ip)
// whose XML body, ip_users, lists added and deleted mappings of users and machines in the
// lists add_list, del_list, machine_add_list and machine_del_list (each present once it holds
// an entry, in the order of their first entry), at most 31 entries in all.
//
// Lifecycle: made, initialised, filled and composed by its maker, then either written and
// released by the maker (table sends) or handed to the firewall link's SendUids, after which
// every queue that holds it has one reference and the last Release frees it (a post the full
// queue refused leaves the message to its maker, to post again). The count starts
// at 0, so a single Release also frees a message that was never handed over. The contents are
// written only by the maker before the hand-over.
//
// The body is kept as XML text rather than as an object tree: each entry is written once, in
// the exact form the object database's XML writer gives it (TAB indentation, escaped values,
// an empty text as an empty element), into the text of its list, and Compose joins the lists
// into the frame's body buffer. A table send fills, writes and clears one message over and
// over instead of making a new one for every 31 entries.
#include "common/runtime/qrv_alloc.h"

#include <atomic>
#include <cstdint>
#include <string>

struct qrv_user_msg;

class CMsgUids final {
public:
    static constexpr int32_t kMaxEntries = 31;
    // AddEntry's result for an entry whose name or address is not UTF-8 text XML allows.
    static constexpr int kRefused = -2;

    // A new message with every member 0 or null, or null when allocation fails.
    static CMsgUids* CreateInstance();

    // Makes the framed message. 0, or -1 after an Error line.
    virtual int Init(qrv_alloc_stats* alloc);
    // Frees the body and the framed message and forgets m_alloc.
    virtual void Reset();

    // Adds an entry to the user lists (isUser 1) or machine lists, as an add (isAdd 1) or a
    // delete. 0, or -1 when the message already holds 31 entries or an element cannot be made;
    // kRefused (logged) for a value that is not UTF-8 text XML allows, which is left out.
    int AddEntry(const char* address, const char* name, uint32_t timestamp, uint32_t timeout,
                 int isAdd, int isUser);
    // Fills the framed message from the body. 0, or the encoding's negative code. May be
    // called again after further entries.
    int Compose();
    // Forgets every entry, so that the message can be filled and composed again; its buffers
    // are kept. Only for a message its maker has not handed over.
    void Clear();

    void AddRef() { m_refCount.fetch_add(1, std::memory_order_relaxed); }
    // Gives back a reference taken with AddRef without freeing: a post that was refused leaves
    // the message to its maker.
    void DropRef() { m_refCount.fetch_sub(1, std::memory_order_relaxed); }
    // Drops one reference and frees the message when none is left. 0.
    int Release();

    int32_t GetAddCount() const { return m_addCount; }
    int32_t GetDelCount() const { return m_delCount; }
    qrv_user_msg* GetMsg() const { return m_msg; }

private:
    CMsgUids() = default;
    ~CMsgUids() = default;

    int ComposeFailed(int rc) const;

    enum : int { kAddList, kDelList, kMachineAddList, kMachineDelList, kLists };

    std::atomic<int32_t> m_refCount{0};
    int32_t m_addCount = 0;
    int32_t m_delCount = 0;
    qrv_user_msg* m_msg = nullptr;
    qrv_alloc_stats* m_alloc = nullptr;
    // The entry lines of each list, and the lists in the order of their first entry.
    std::string m_lists[kLists];
    int m_listOrder[kLists] = {};
    int m_listCount = 0;
    std::string m_body;  // the body text being composed, kept for the next Compose
};
