#pragma once
// A bounded first-in-first-out queue of fixed-size slots. Each item is copied into a slot
// together with its length; nothing is allocated after construction.
//
// A locked queue takes its own lock in every Push and Pop and may be used by any threads at
// once. An unlocked queue serves one producer thread and one consumer thread at once: the
// indices and the count are atomics, so a slot is written before it is published and read
// before it is handed back.
#include "common/platform/Sync.h"

#include <atomic>
#include <cstdint>
#include <memory>

class RingQueue {
public:
    // A queue of `capacity` items of at most `slotSize` bytes, or null when its memory cannot
    // be had. Owners create their queues in Init and test only that the object exists.
    static std::unique_ptr<RingQueue> Create(uint32_t slotSize, uint32_t capacity, bool locked);
    RingQueue(const RingQueue&) = delete;
    RingQueue& operator=(const RingQueue&) = delete;

    // 0 stored; 1 full; -1 when length exceeds the slot size (the queue is unchanged).
    int Push(const void* data, uint32_t length);

    // In: length = the buffer's capacity; out on success: the item's length.
    // 0 taken; 1 empty; -1 when the buffer is smaller than the slot size (even for a short item).
    // A caller that pops in a loop sets length back to the buffer's capacity before each pop.
    int Pop(void* buffer, uint32_t& length);

    // Items held. Read without the lock: a stale value only delays a decision made on it.
    uint32_t Count() const { return m_count.load(std::memory_order_relaxed); }
    uint32_t SlotSize() const { return m_slotSize; }
    uint32_t Capacity() const { return m_capacity; }
    uint32_t ReadIndex() const { return m_read.load(std::memory_order_relaxed); }
    uint32_t WriteIndex() const { return m_write.load(std::memory_order_relaxed); }

private:
    RingQueue(uint32_t slotSize, uint32_t capacity, bool locked, std::unique_ptr<uint8_t[]> slots);
    uint8_t* Slot(uint32_t index) { return m_slots.get() + size_t(index) * (m_slotSize + 4u); }
    uint32_t Next(uint32_t index) const { return index == m_capacity ? 0 : index + 1; }

    kestrin::CriticalSection m_lock;  // guards the indices and slots of a locked queue; a leaf lock
    const bool m_locked;
    const uint32_t m_slotSize;
    const uint32_t m_capacity;
    std::atomic<uint32_t> m_read{0};   // slot of the oldest item; stored by the consumer only
    std::atomic<uint32_t> m_write{0};  // slot the next item goes into; equal to m_read exactly
                                       // when empty; stored by the producer only
    std::atomic<uint32_t> m_count{0};
    // capacity + 1 slots, each a 32-bit item length followed by slotSize payload bytes.
    std::unique_ptr<uint8_t[]> m_slots;
};
