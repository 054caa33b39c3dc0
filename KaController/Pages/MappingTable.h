#pragma once
// The console's copy of the agent's address-to-user mapping table, fed by the update messages
// the agent sends over the console link (the whole table when the console connects, then every
// change), and the Qt model that shows one page of it.
//
// The table keeps its records in arrival order in an array and indexes them by address in a
// hash map, so an update of a table with hundreds of thousands of records costs a lookup; a
// removal moves the last record into the gap instead of shifting the array.
#include "KaController/Links/SslLink.h"

#include <QAbstractTableModel>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct MappingRecord {
    std::string ip;
    std::string user;
    uint8_t checked = 0;  // 1: ticked on the page
};

class CMappingTable {
public:
    struct UpdateStats {
        size_t added = 0;
        size_t replaced = 0;
        size_t removed = 0;
        size_t unknown = 0;  // deletions of addresses the table does not hold
    };

    // Applies an "ip_users" update body (UTF-8 XML; a trailing NUL is allowed): the entries of
    // "add_list" are added or replace the user of their address, those of "del_list" are
    // removed; computer accounts are skipped. False when the body does not parse or has no
    // "ip_users" (nothing changes then).
    bool ApplyUpdate(std::string_view body, UpdateStats* stats = nullptr);
    // Adds a record, or replaces the user of the address's record (its tick stays). True when
    // a record was added.
    bool Put(const std::string& ip, const std::string& user);
    // Removes the address's record; false when there is none.
    bool Remove(const std::string& ip);
    MappingRecord* Find(const std::string& ip);
    size_t Size() const { return m_records.size(); }
    const MappingRecord& At(size_t i) const { return m_records[i]; }
    MappingRecord& At(size_t i) { return m_records[i]; }
    const std::vector<MappingRecord>& Records() const { return m_records; }
    void Clear();
    // Copies of the records whose address or user contains `text` (case-sensitive), in table
    // order, at most `limit`; `truncated` tells whether more matched.
    std::vector<MappingRecord> Search(std::string_view text, size_t limit, bool& truncated) const;
    // The (address, user) pairs of the ticked records, in table order.
    LinkUserIpList Checked() const;

private:
    std::vector<MappingRecord> m_records;
    std::unordered_map<std::string, size_t> m_index;  // address -> position in m_records
};

// One page of the table (or of the search result) as a list model of PAGE_SIZE rows: the check
// column, "IP Address" and "User". Rows past the end of the records shown stay empty.
class CMappingModel : public QAbstractTableModel {
    Q_OBJECT
public:
    static constexpr int PAGE_SIZE = 100;

    CMappingModel(CMappingTable* table, std::vector<MappingRecord>* searchResult, QObject* parent);

    // Shows the table (false) or the search result (true) from page `page` on.
    void Show(bool searchMode, int page);
    int Page() const { return m_page; }
    bool SearchMode() const { return m_searchMode; }
    // The number of records shown (the search result's size in search mode, else the table's).
    size_t ShownCount() const;
    // Redraws the page.
    void Refresh();

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    // The check column toggles the record's tick (in search mode also the table's record).
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;

private:
    const MappingRecord* Record(int row) const;

    CMappingTable* m_table;
    std::vector<MappingRecord>* m_searchResult;
    bool m_searchMode = false;
    int m_page = 0;
};
