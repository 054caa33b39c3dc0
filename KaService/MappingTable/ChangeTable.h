#pragma once
// CUserIpChangeTable: the mapping table's change table. One slot per address text with a
// recorded change, holding the newest change of its user half and of its machine half, reached
// through a hash of the address; and the user list and the machine list, the order in which
// addresses entered each half, linked through the slots (an address is in a list exactly while
// that half holds a change).
//
// A change is recorded for every mapping a burst of logins adds, so a slot is small: the address
// as its bytes when its text is their usual text (AddressText.h), 32-bit slot numbers for the
// links, and the deleted-entry copies, which only deletes have, kept aside. Slots live in blocks
// and are reused; the bucket array is sized once, so no insert ever rehashes the whole table
// while the table lock is held.
//
// No locking: the mapping table's lock guards it.
#include "KaService/MappingTable/AddressText.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CUserIpItem;

// A view of one address's change, as the change pass reads it.
struct CUserIpChgItem {
    uint32_t m_userTimestamp = 0;
    uint32_t m_userDelete = 0;
    uint32_t m_machineTimestamp = 0;
    uint32_t m_machineDelete = 0;
    const CUserIpItem* m_userDeleted = nullptr;  // the table's copy of the removed entry
    const CUserIpItem* m_machineDeleted = nullptr;
    uint32_t m_userValid = 0;
    uint32_t m_machineValid = 0;
};

class CUserIpChangeTable {
public:
    CUserIpChangeTable();
    ~CUserIpChangeTable();
    CUserIpChangeTable(const CUserIpChangeTable&) = delete;
    CUserIpChangeTable& operator=(const CUserIpChangeTable&) = delete;

    // Sizes the bucket array for about this many addresses (a power of two, at least 64).
    // false when memory runs out.
    bool Init(uint32_t addresses);
    // Forgets every change and frees the deleted-entry copies.
    void Clear();

    // The slot of an address text, or 0.
    uint32_t Find(const char* address) const;
    // A new slot for an address text that has none, both halves empty; 0 when memory runs out.
    uint32_t Insert(const char* address);
    // Frees a slot whose halves are both empty (so it is in no list).
    void Erase(uint32_t slot);

    // One half of a slot.
    uint32_t Timestamp(uint32_t slot, int isUser) const;
    bool IsDelete(uint32_t slot, int isUser) const;
    bool IsValid(uint32_t slot, int isUser) const;
    const CUserIpItem* Deleted(uint32_t slot, int isUser) const;
    // Records a change in a half (deleted: for a delete, the copy of the removed entry, which the
    // table owns from now on; it frees the half's former copy). False when memory runs out for
    // the copy's place: the copy is then freed and the half keeps its former change.
    bool SetHalf(uint32_t slot, int isUser, uint32_t timestamp, bool isDelete, CUserIpItem* deleted);
    // Empties a half (frees its copy); the caller takes it out of its list.
    void ClearHalf(uint32_t slot, int isUser);

    std::string Address(uint32_t slot) const;
    // The mapping table's key of the slot's address; false when the text is no address.
    bool Key(uint32_t slot, uint8_t key[16]) const;
    CUserIpChgItem View(uint32_t slot) const;

    // The lists: append at the end, read from the start.
    void Append(int isUser, uint32_t slot);
    uint32_t Head(int isUser) const { return m_lists[isUser ? 1 : 0].m_head; }
    uint32_t Next(int isUser, uint32_t slot) const;
    // Takes the first address off a list.
    void PopHead(int isUser);
    size_t ListSize(int isUser) const { return m_lists[isUser ? 1 : 0].m_count; }

    size_t Count() const { return m_count; }

    // Forgets both halves of an address's change (walks the lists: for tests and rare repairs).
    void Forget(const char* address);

    struct Slot;

private:
    struct List {
        uint32_t m_head = 0;
        uint32_t m_tail = 0;
        size_t m_count = 0;
    };
    static constexpr uint32_t kBlockShift = 12;  // 4096 slots a block

    Slot& At(uint32_t slot);
    const Slot& At(uint32_t slot) const;
    uint32_t Bucket(KaAddrForm form, const uint8_t* bytes, const char* text) const;

    std::vector<std::unique_ptr<Slot[]>> m_blocks;
    std::vector<uint32_t> m_buckets;  // first slot of each chain, 0 = none
    uint32_t m_free = 0;              // freed slots, linked through their chain link
    uint32_t m_used = 0;              // slots handed out of the blocks so far
    size_t m_count = 0;
    List m_lists[2];                  // [0] machine, [1] user
    // Deleted-entry copies of halves that hold a delete, one place per slot that has any:
    // [0] machine, [1] user.
    std::vector<CUserIpItem*> m_deleted[2];
    std::vector<uint32_t> m_freeDeleted;  // free places of m_deleted
};
