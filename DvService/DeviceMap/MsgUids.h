#pragma once
// CMsgUids in the device-management service's form: one device-list message (op reply, cmd
// devices) whose XML body, devices > add_list, holds at most 31 entries, each with udid, user,
// name and type. The device map fills one message after another while it sends its devices to
// a gateway.
//
// Reference counted like the agent's update message: the count starts at 0, every holder adds
// one and the last Release frees the message; a maker that never hands it over frees it with
// one Release.
#include "common/runtime/qrv_alloc.h"

#include <atomic>
#include <cstdint>

struct qrv_objdb;
struct qrv_obj;
struct qrv_user_msg;

class CMsgUids final {
public:
    static constexpr int32_t kMaxEntries = 31;
    // AddDevice's result for a device whose values no XML parser would read (left out, logged).
    static constexpr int kRefused = -2;

    // A new message with every member 0 or null, or null when allocation fails.
    static CMsgUids* CreateInstance();

    // Keeps the statistics and makes the message record and the body tree. 0 or -1 (logged).
    virtual int Init(qrv_alloc_stats* alloc);
    // Frees the body tree and the message record.
    virtual void Reset();

    // Adds one device. 0; -1 when the message is full or an element cannot be made; kRefused
    // for values that are not UTF-8 text XML allows.
    int AddDevice(const char* udid, const char* name, const char* user, const char* type);
    // Prints the body into the message and composes it (op reply, cmd devices). 0 or a code.
    int ComposeDevices();

    void AddRef() { m_refCount.fetch_add(1, std::memory_order_relaxed); }
    // Drops one reference and frees the message when none is left. 0.
    int Release();

    int32_t GetAddCount() const { return m_addCount; }
    qrv_user_msg* GetMsg() const { return m_msg; }

private:
    CMsgUids() = default;
    ~CMsgUids() = default;

    std::atomic<int32_t> m_refCount{0};
    int32_t m_addCount = 0;
    int32_t m_delCount = 0;  // always 0: devices are never listed as deleted
    qrv_user_msg* m_msg = nullptr;
    qrv_alloc_stats* m_alloc = nullptr;
    qrv_objdb* m_bodyDB = nullptr;  // root "devices"
    qrv_obj* m_root = nullptr;
    qrv_obj* m_addList = nullptr;   // made with the first entry
};
