#include "common/runtime/RingQueue.h"

#include <cstring>
#include <mutex>
#include <new>

std::unique_ptr<RingQueue> RingQueue::Create(uint32_t slotSize, uint32_t capacity, bool locked)
{
    std::unique_ptr<uint8_t[]> slots(
        new (std::nothrow) uint8_t[(size_t(capacity) + 1) * (size_t(slotSize) + 4u)]);
    if (!slots)
        return nullptr;
    return std::unique_ptr<RingQueue>(
        new (std::nothrow) RingQueue(slotSize, capacity, locked, std::move(slots)));
}

RingQueue::RingQueue(uint32_t slotSize, uint32_t capacity, bool locked,
                     std::unique_ptr<uint8_t[]> slots)
    : m_locked(locked), m_slotSize(slotSize), m_capacity(capacity), m_slots(std::move(slots))
{
}

int RingQueue::Push(const void* data, uint32_t length)
{
    if (length > m_slotSize)
        return -1;
    std::unique_lock<kestrin::CriticalSection> lock(m_lock, std::defer_lock);
    if (m_locked)
        lock.lock();
    if (m_count.load(std::memory_order_relaxed) >= m_capacity)
        return 1;
    uint8_t* slot = Slot(m_write);
    memcpy(slot, &length, 4);
    if (length > 0)
        memcpy(slot + 4, data, length);
    m_write = Next(m_write);
    m_count.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

int RingQueue::Pop(void* buffer, uint32_t& length)
{
    if (length < m_slotSize)
        return -1;
    std::unique_lock<kestrin::CriticalSection> lock(m_lock, std::defer_lock);
    if (m_locked)
        lock.lock();
    if (m_read == m_write)
        return 1;
    const uint8_t* slot = Slot(m_read);
    uint32_t itemLength;
    memcpy(&itemLength, slot, 4);
    if (itemLength > 0)
        memcpy(buffer, slot + 4, itemLength);
    length = itemLength;
    m_read = Next(m_read);
    m_count.fetch_sub(1, std::memory_order_relaxed);
    return 0;
}
