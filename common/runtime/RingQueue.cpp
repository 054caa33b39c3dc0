/*
 * Create allocates every slot up front; Push copies an item and its length into the slot at the
 * write index, and Pop copies out the slot at the read index. Push decides fullness from the count
 * and Pop decides emptiness from the indices. Each side therefore learns the other's progress
 * through an acquire load of a value the other stored with release.
 */
#include "common/runtime/RingQueue.h"

#include <cstring>
#include <mutex>
#include <new>

std::unique_ptr<RingQueue> RingQueue::Create(uint32_t slotSize, uint32_t capacity, bool locked)
{
    // Example: slotSize 100 and capacity 8 give 9 slots of 104 bytes, 936 in all. With 8 items
    // held, the write index is still one slot short of the read index, so equal indices can only
    // mean empty.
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
    // Acquire: the consumer finished reading a slot before it gave it back.
    if (m_count.load(std::memory_order_acquire) >= m_capacity)
        return 1;
    const uint32_t write = m_write.load(std::memory_order_relaxed);
    uint8_t* slot = Slot(write);
    memcpy(slot, &length, 4);
    if (length > 0)
        memcpy(slot + 4, data, length);
    // Release: the slot's bytes are visible before the consumer sees the new index.
    m_write.store(Next(write), std::memory_order_release);
    m_count.fetch_add(1, std::memory_order_release);
    return 0;
}

int RingQueue::Pop(void* buffer, uint32_t& length)
{
    if (length < m_slotSize)
        return -1;
    std::unique_lock<kestrin::CriticalSection> lock(m_lock, std::defer_lock);
    if (m_locked)
        lock.lock();
    const uint32_t read = m_read.load(std::memory_order_relaxed);
    if (read == m_write.load(std::memory_order_acquire))
        return 1;
    const uint8_t* slot = Slot(read);
    uint32_t itemLength;
    memcpy(&itemLength, slot, 4);
    if (itemLength > 0)
        memcpy(buffer, slot + 4, itemLength);
    length = itemLength;
    // The index and then the count are stored with release after the copy. A producer whose
    // acquire load of the count sees the freed place therefore also sees the slot's bytes already
    // read.
    m_read.store(Next(read), std::memory_order_release);
    m_count.fetch_sub(1, std::memory_order_release);
    return 0;
}
