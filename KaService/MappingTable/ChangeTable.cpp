/*
 * Stores the change table's slots in blocks of 4096, numbered from 1 so that 0 means none. Each
 * slot is chained into a hash bucket and linked into the machine and user lists through its own
 * fields, and freed slots are reused through a free chain. Find and Insert pack the text with
 * KaPackAddress, so the same text always gives the same form and bucket. A text-form slot owns a
 * heap copy of its text, and its pointer is stored in m_bytes. Deleted-entry copies sit in two
 * parallel vectors indexed by m_deleted - 1, and their places are recycled through m_freeDeleted.
 */
#include "KaService/MappingTable/ChangeTable.h"

#include "KaService/MappingTable/UserIpMap.h"
#include "common/runtime/qrv_prefix.h"

#include <cstring>
#include <functional>
#include <new>
#include <string_view>

struct CUserIpChangeTable::Slot {
    // KA_ADDR_V4, KA_ADDR_V6: the address's bytes; KA_ADDR_TEXT: the address of a heap copy of
    // the text, in the first bytes.
    uint8_t m_bytes[16];
    uint32_t m_chain;         // next slot of the bucket's chain (or of the free slots), 0 = none
    uint32_t m_next[2];       // next slot of the machine list [0] and of the user list [1]
    uint32_t m_timestamp[2];  // of each half's change
    uint32_t m_deleted;       // 1 + the place of its deleted-entry copies, 0 = none
    uint8_t m_form;           // KaAddrForm
    uint8_t m_state;          // kValid and kDelete of each half (shifted by kUserShift for the user)

    static constexpr uint8_t kValid = 1;
    static constexpr uint8_t kDelete = 2;
    // The machine half uses bits 0 and 1, the user half bits 2 and 3: a user delete is 0b1100.
    static uint8_t Shift(int isUser) { return isUser ? 2 : 0; }

    // Reads back the pointer that Insert stored; meaningful only for KA_ADDR_TEXT.
    const char* Text() const
    {
        const char* text;
        memcpy(&text, m_bytes, sizeof(text));
        return text;
    }
};

static_assert(sizeof(CUserIpChangeTable::Slot) <= 44, "a recorded change stays small");

namespace {

// Must equal 1 << kBlockShift, because At splits a slot number with both.
constexpr size_t kBlockSlots = size_t{1} << 12;

uint64_t Load64(const uint8_t* p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

}  // namespace

CUserIpChangeTable::CUserIpChangeTable() = default;

CUserIpChangeTable::~CUserIpChangeTable()
{
    Clear();
}

bool CUserIpChangeTable::Init(uint32_t addresses)
{
    // Rounds up to a power of two, because Bucket masks with size - 1: 1000 addresses give 1024
    // buckets.
    uint32_t n = 64;
    while (n < addresses && n < (1u << 30))
        n <<= 1;
    try {
        // Zeroes every bucket and so drops any existing chains; this belongs before the first
        // Insert.
        m_buckets.assign(n, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void CUserIpChangeTable::Clear()
{
    // Walks every slot ever handed out, including freed ones; those carry KA_ADDR_V4, so their
    // text is never freed twice.
    for (uint32_t i = 1; i <= m_used; ++i) {
        Slot& s = At(i);
        if (s.m_form == KA_ADDR_TEXT)
            delete[] s.Text();
        s.m_form = KA_ADDR_V4;
    }
    for (auto& copies : m_deleted) {
        for (CUserIpItem* item : copies)
            delete item;
        copies.clear();
    }
    m_freeDeleted.clear();
    m_blocks.clear();
    // The bucket count is kept, so Insert needs no new Init.
    std::fill(m_buckets.begin(), m_buckets.end(), 0);
    m_free = 0;
    m_used = 0;
    m_count = 0;
    m_lists[0] = List{};
    m_lists[1] = List{};
}

CUserIpChangeTable::Slot& CUserIpChangeTable::At(uint32_t slot)
{
    // Slot 4097 gives i = 4096: block 1, index 0.
    const uint32_t i = slot - 1;
    return m_blocks[i >> kBlockShift][i & (kBlockSlots - 1)];
}

const CUserIpChangeTable::Slot& CUserIpChangeTable::At(uint32_t slot) const
{
    const uint32_t i = slot - 1;
    return m_blocks[i >> kBlockShift][i & (kBlockSlots - 1)];
}

uint32_t CUserIpChangeTable::Bucket(KaAddrForm form, const uint8_t* bytes, const char* text) const
{
    uint64_t h;
    if (form == KA_ADDR_TEXT) {
        h = std::hash<std::string_view>()(std::string_view(text));
    } else {
        uint8_t padded[16] = {};
        memcpy(padded, bytes, form);
        h = (Load64(padded) * 0x9E3779B97F4A7C15ull) ^ (Load64(padded + 8) * 0xC2B2AE3D27D4EB4Full) ^
            form;
        h ^= h >> 29;
        h *= 0xBF58476D1CE4E5B9ull;
        h ^= h >> 32;
    }
    // The mask picks the low bits and stays in range only for a power-of-two bucket count.
    return static_cast<uint32_t>(h) & static_cast<uint32_t>(m_buckets.size() - 1);
}

uint32_t CUserIpChangeTable::Find(const char* address) const
{
    if (m_buckets.empty() || address == nullptr)
        return 0;
    uint8_t bytes[16];
    const KaAddrForm form = KaPackAddress(address, bytes);
    for (uint32_t i = m_buckets[Bucket(form, bytes, address)]; i != 0; i = At(i).m_chain) {
        const Slot& s = At(i);
        // A text slot never matches a packed one, and Text() is read only for text slots.
        if (s.m_form != form)
            continue;
        if (form == KA_ADDR_TEXT ? strcmp(s.Text(), address) == 0 : memcmp(s.m_bytes, bytes, form) == 0)
            return i;
    }
    return 0;
}

uint32_t CUserIpChangeTable::Insert(const char* address)
{
    // A table used without Init gets 64 buckets on its first Insert.
    if (m_buckets.empty() && !Init(64))
        return 0;
    uint8_t bytes[16] = {};
    const KaAddrForm form = KaPackAddress(address, bytes);
    char* text = nullptr;
    if (form == KA_ADDR_TEXT) {
        const size_t len = strlen(address) + 1;
        text = new (std::nothrow) char[len];
        if (text == nullptr)
            return 0;
        memcpy(text, address, len);
        // The slot owns this copy; Erase or Clear frees it.
        memcpy(bytes, &text, sizeof(text));
    }
    // Freed slots are reused first, the most recently freed one first.
    uint32_t slot = m_free;
    if (slot != 0) {
        m_free = At(slot).m_chain;
    } else {
        // When m_used is a multiple of 4096, slot m_used + 1 is the first slot of a new block.
        if ((m_used & (kBlockSlots - 1)) == 0) {
            try {
                m_blocks.emplace_back(new Slot[kBlockSlots]);
            } catch (const std::bad_alloc&) {
                delete[] text;
                return 0;
            }
        }
        slot = ++m_used;
    }
    Slot& s = At(slot);
    memcpy(s.m_bytes, bytes, sizeof(bytes));
    s.m_form = form;
    s.m_state = 0;
    s.m_next[0] = s.m_next[1] = 0;
    s.m_timestamp[0] = s.m_timestamp[1] = 0;
    s.m_deleted = 0;
    // No search for an existing slot is made; a second Insert of the same text adds a slot that
    // Find then returns first, so call Find first.
    uint32_t& head = m_buckets[Bucket(form, bytes, address)];
    s.m_chain = head;
    head = slot;
    ++m_count;
    return slot;
}

void CUserIpChangeTable::Erase(uint32_t slot)
{
    Slot& s = At(slot);
    ClearHalf(slot, 1);
    ClearHalf(slot, 0);
    if (s.m_deleted != 0) {
        m_freeDeleted.push_back(s.m_deleted - 1);  // room reserved when the place was made
        s.m_deleted = 0;
    }
    const char* text = s.m_form == KA_ADDR_TEXT ? s.Text() : nullptr;
    // The bucket is recomputed from the stored bytes or text, so the text is freed only after the
    // unlink.
    for (uint32_t* link = &m_buckets[Bucket(static_cast<KaAddrForm>(s.m_form), s.m_bytes, text)];
         *link != 0; link = &At(*link).m_chain) {
        if (*link == slot) {
            *link = s.m_chain;
            break;
        }
    }
    delete[] text;
    // Resetting the form tells Clear that this freed slot owns no text.
    s.m_form = KA_ADDR_V4;
    // The chain link doubles as the free-chain link.
    s.m_chain = m_free;
    m_free = slot;
    --m_count;
}

uint32_t CUserIpChangeTable::Timestamp(uint32_t slot, int isUser) const
{
    return At(slot).m_timestamp[isUser ? 1 : 0];
}

bool CUserIpChangeTable::IsDelete(uint32_t slot, int isUser) const
{
    // A user delete: 0b1000 >> 2 is 0b10, which has kDelete set.
    return (At(slot).m_state >> Slot::Shift(isUser) & Slot::kDelete) != 0;
}

bool CUserIpChangeTable::IsValid(uint32_t slot, int isUser) const
{
    return (At(slot).m_state >> Slot::Shift(isUser) & Slot::kValid) != 0;
}

const CUserIpItem* CUserIpChangeTable::Deleted(uint32_t slot, int isUser) const
{
    const Slot& s = At(slot);
    // Both halves share one place number; a half without a copy reads null.
    return s.m_deleted == 0 ? nullptr : m_deleted[isUser ? 1 : 0][s.m_deleted - 1];
}

bool CUserIpChangeTable::SetHalf(uint32_t slot, int isUser, uint32_t timestamp, bool isDelete,
                                 CUserIpItem* deleted)
{
    Slot& s = At(slot);
    const int half = isUser ? 1 : 0;
    // A slot's first copy allocates a place in both vectors, so the number is valid for either
    // half.
    if (deleted != nullptr && s.m_deleted == 0) {
        try {
            if (!m_freeDeleted.empty()) {
                s.m_deleted = m_freeDeleted.back() + 1;
                m_freeDeleted.pop_back();
            } else {
                // The free list gets room for this place now, so that giving it back never fails.
                m_freeDeleted.reserve(m_deleted[0].size() + 1);
                m_deleted[0].push_back(nullptr);
                try {
                    // Undoing the first push keeps both vectors the same length.
                    m_deleted[1].push_back(nullptr);
                } catch (const std::bad_alloc&) {
                    m_deleted[0].pop_back();
                    throw;
                }
                s.m_deleted = static_cast<uint32_t>(m_deleted[0].size());
            }
        } catch (const std::bad_alloc&) {
            // On failure the copy is freed and the slot's state and timestamps stay as they were.
            delete deleted;
            return false;
        }
    }
    if (s.m_deleted != 0) {
        CUserIpItem*& place = m_deleted[half][s.m_deleted - 1];
        // The half's former copy is freed, so recording an add (deleted null) also drops an older
        // delete's copy.
        delete place;
        place = deleted;
    }
    const uint8_t shift = Slot::Shift(isUser);
    // Only this half's two bits change: for the user, the mask clears 0b1100, then sets kValid,
    // plus kDelete for a delete.
    s.m_state = static_cast<uint8_t>((s.m_state & ~(3u << shift)) |
                                     ((Slot::kValid | (isDelete ? Slot::kDelete : 0)) << shift));
    s.m_timestamp[half] = timestamp;
    return true;
}

void CUserIpChangeTable::ClearHalf(uint32_t slot, int isUser)
{
    Slot& s = At(slot);
    // The place stays reserved for the slot until Erase.
    if (s.m_deleted != 0) {
        CUserIpItem*& place = m_deleted[isUser ? 1 : 0][s.m_deleted - 1];
        delete place;
        place = nullptr;
    }
    // The slot is not taken out of its list here.
    s.m_state = static_cast<uint8_t>(s.m_state & ~(3u << Slot::Shift(isUser)));
}

std::string CUserIpChangeTable::Address(uint32_t slot) const
{
    const Slot& s = At(slot);
    if (s.m_form == KA_ADDR_TEXT)
        return s.Text();
    char text[KA_ADDR_TEXT_MAX];
    return KaUnpackAddress(static_cast<KaAddrForm>(s.m_form), s.m_bytes, text);
}

bool CUserIpChangeTable::Key(uint32_t slot, uint8_t key[16]) const
{
    const Slot& s = At(slot);
    // Text forms are parsed again to get the key, and the parse can fail.
    if (s.m_form == KA_ADDR_TEXT)
        return qrv_prefix_from_address(key, s.Text()) == 0;
    KaPackedKey(static_cast<KaAddrForm>(s.m_form), s.m_bytes, key);
    return true;
}

CUserIpChgItem CUserIpChangeTable::View(uint32_t slot) const
{
    CUserIpChgItem v;
    v.m_userTimestamp = Timestamp(slot, 1);
    v.m_userDelete = IsDelete(slot, 1) ? 1 : 0;
    v.m_userValid = IsValid(slot, 1) ? 1 : 0;
    v.m_userDeleted = Deleted(slot, 1);
    v.m_machineTimestamp = Timestamp(slot, 0);
    v.m_machineDelete = IsDelete(slot, 0) ? 1 : 0;
    v.m_machineValid = IsValid(slot, 0) ? 1 : 0;
    v.m_machineDeleted = Deleted(slot, 0);
    return v;
}

void CUserIpChangeTable::Append(int isUser, uint32_t slot)
{
    List& list = m_lists[isUser ? 1 : 0];
    // The slot must not already be in this list, or the chain would loop.
    At(slot).m_next[isUser ? 1 : 0] = 0;
    if (list.m_tail != 0)
        At(list.m_tail).m_next[isUser ? 1 : 0] = slot;
    else
        list.m_head = slot;
    list.m_tail = slot;
    ++list.m_count;
}

uint32_t CUserIpChangeTable::Next(int isUser, uint32_t slot) const
{
    return At(slot).m_next[isUser ? 1 : 0];
}

void CUserIpChangeTable::PopHead(int isUser)
{
    List& list = m_lists[isUser ? 1 : 0];
    if (list.m_head == 0)
        return;
    // The popped slot keeps its half and its next link; the caller clears them.
    list.m_head = At(list.m_head).m_next[isUser ? 1 : 0];
    if (list.m_head == 0)
        list.m_tail = 0;
    --list.m_count;
}

void CUserIpChangeTable::Forget(const char* address)
{
    const uint32_t slot = Find(address);
    if (slot == 0)
        return;
    // Each valid half is in its list, so the walk finds the slot's predecessor, at a cost linear
    // in the list length.
    for (int isUser : {1, 0}) {
        if (!IsValid(slot, isUser))
            continue;
        List& list = m_lists[isUser];
        uint32_t before = 0;
        for (uint32_t i = list.m_head; i != 0 && i != slot; i = At(i).m_next[isUser])
            before = i;
        const uint32_t after = At(slot).m_next[isUser];
        if (before != 0)
            At(before).m_next[isUser] = after;
        else
            list.m_head = after;
        // When the slot was the only entry, before is 0 and the tail empties too.
        if (list.m_tail == slot)
            list.m_tail = before;
        --list.m_count;
    }
    Erase(slot);
}
