/*
 * Keeps the agent's IP-to-user mappings as records in a vector, with an index from IP to each
 * record's position, and shows them through CMappingModel one page of PAGE_SIZE rows at a time.
 * ApplyUpdate parses an update document and adds, replaces or removes records by IP. The model
 * shows either the table or a vector of copied search results, as chosen by Show. A check set in
 * either view is written to the table's record too, so Checked can collect the chosen pairs.
 */
#include "KaController/Pages/MappingTable.h"

#include "KaController/Pages/PageWidgets.h"
#include "common/platform/Markup.h"
#include "common/runtime/SysRoutines.h"

namespace {

// An entry's address and user: "ip", and "primary_user_name" or else "user".
void ReadEntry(kestrin::CMarkup& xml, std::string& ip, std::string& user)
{
    ip.clear();
    user.clear();
    std::string primary;
    xml.IntoElem();
    while (xml.FindElem()) {
        const std::string tag = xml.GetTagName();
        if (tag == "ip")
            ip = xml.GetData();
        else if (tag == "primary_user_name")
            primary = xml.GetData();
        else if (tag == "user")
            user = xml.GetData();
    }
    xml.OutOfElem();
    // A non-empty primary_user_name wins over user, whatever their order in the entry.
    if (!primary.empty())
        user = std::move(primary);
}

}  // namespace

bool CMappingTable::ApplyUpdate(std::string_view body, UpdateStats* stats)
{
    // Trailing NUL bytes are cut so that the parser gets only the document text.
    while (!body.empty() && body.back() == '\0')
        body.remove_suffix(1);
    kestrin::CMarkup xml;
    // A document that fails to parse or has no ip_users changes nothing and returns false, with
    // stats left untouched.
    if (!xml.SetDoc(body) || !xml.FindElem("ip_users"))
        return false;
    UpdateStats local;
    // A null stats pointer sends the counts to a local copy; the caller's counters are added to,
    // not reset.
    UpdateStats& s = stats ? *stats : local;
    std::string ip, user;
    xml.IntoElem();
    while (xml.FindElem()) {
        const std::string list = xml.GetTagName();
        const bool add = list == "add_list";
        if (!add && list != "del_list")
            continue;  // the machine lists are not shown
        xml.IntoElem();
        while (xml.FindElem("entry")) {
            ReadEntry(xml, ip, user);
            // Names that IsComputerAccountName accepts are neither added, removed nor counted.
            if (IsComputerAccountName(user.c_str()))
                continue;
            // Example: adding an IP already present replaces its user and counts as replaced;
            // deleting an unknown IP counts as unknown.
            if (add)
                ++(Put(ip, user) ? s.added : s.replaced);
            else
                ++(Remove(ip) ? s.removed : s.unknown);
        }
        xml.OutOfElem();
    }
    return true;
}

bool CMappingTable::Put(const std::string& ip, const std::string& user)
{
    // The new record's position is the vector size before push_back, so the index and the vector
    // agree once the record is pushed.
    const auto [it, inserted] = m_index.try_emplace(ip, m_records.size());
    if (!inserted) {
        m_records[it->second].user = user;
        return false;
    }
    m_records.push_back({ip, user, 0});
    return true;
}

bool CMappingTable::Remove(const std::string& ip)
{
    const auto it = m_index.find(ip);
    if (it == m_index.end())
        return false;
    const size_t at = it->second;
    m_index.erase(it);
    // The last record moves into the freed slot and its index entry is pointed there; this changes
    // the records' order. Removing the last record needs no move.
    if (at + 1 != m_records.size()) {
        m_records[at] = std::move(m_records.back());
        m_index[m_records[at].ip] = at;
    }
    m_records.pop_back();
    return true;
}

MappingRecord* CMappingTable::Find(const std::string& ip)
{
    const auto it = m_index.find(ip);
    return it == m_index.end() ? nullptr : &m_records[it->second];
}

void CMappingTable::Clear()
{
    m_records.clear();
    m_index.clear();
}

std::vector<MappingRecord> CMappingTable::Search(std::string_view text, size_t limit, bool& truncated) const
{
    std::vector<MappingRecord> found;
    truncated = false;
    for (const MappingRecord& r : m_records) {
        if (r.ip.find(text) == std::string::npos && r.user.find(text) == std::string::npos)
            continue;
        // The check comes before the push, so truncated is set only when one more match exists:
        // limit 2 with three matches returns two and true, with exactly two returns two and false.
        if (found.size() == limit) {
            truncated = true;
            break;
        }
        found.push_back(r);
    }
    return found;
}

LinkUserIpList CMappingTable::Checked() const
{
    LinkUserIpList pairs;
    for (const MappingRecord& r : m_records)
        if (r.checked)
            pairs.emplace_back(r.ip, r.user);
    return pairs;
}

// ---- CMappingModel ----

CMappingModel::CMappingModel(CMappingTable* table, std::vector<MappingRecord>* searchResult, QObject* parent)
    : QAbstractTableModel(parent), m_table(table), m_searchResult(searchResult)
{
}

void CMappingModel::Show(bool searchMode, int page)
{
    m_searchMode = searchMode;
    m_page = page;
    Refresh();
}

size_t CMappingModel::ShownCount() const
{
    return m_searchMode ? m_searchResult->size() : m_table->Size();
}

void CMappingModel::Refresh()
{
    // rowCount is fixed at PAGE_SIZE, so a change of page or mode needs only a data change over
    // every row and column; rows past the end show nothing.
    emit dataChanged(index(0, 0), index(PAGE_SIZE - 1, 2));
}

const MappingRecord* CMappingModel::Record(int row) const
{
    // Example: page 2, row 5 is entry 2 × PAGE_SIZE + 5 of the shown vector; past its end there is
    // no record.
    const size_t i = static_cast<size_t>(m_page) * PAGE_SIZE + static_cast<size_t>(row);
    if (m_searchMode)
        return i < m_searchResult->size() ? &(*m_searchResult)[i] : nullptr;
    return i < m_table->Size() ? &m_table->At(i) : nullptr;
}

int CMappingModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : PAGE_SIZE;
}

int CMappingModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : 3;
}

QVariant CMappingModel::data(const QModelIndex& index, int role) const
{
    const MappingRecord* r = index.isValid() ? Record(index.row()) : nullptr;
    if (!r)
        return {};
    if (role == Qt::CheckStateRole && index.column() == 0)
        return r->checked ? Qt::Checked : Qt::Unchecked;
    // Column 1 shows the IP and column 2 the user; column 0 holds only the check box.
    if (WholeTextRole(role) == Qt::DisplayRole && index.column() > 0) {
        const std::string& text = index.column() == 1 ? r->ip : r->user;
        return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    }
    return {};
}

QVariant CMappingModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case 1: return tr("IP Address");
    case 2: return tr("User");
    default: return QString();
    }
}

Qt::ItemFlags CMappingModel::flags(const QModelIndex& index) const
{
    // Blank rows past the end of the data are neither enabled nor selectable.
    if (!index.isValid() || !Record(index.row()))
        return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (index.column() == 0)
        f |= Qt::ItemIsUserCheckable;
    return f;
}

bool CMappingModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (role != Qt::CheckStateRole || index.column() != 0 || !index.isValid())
        return false;
    const MappingRecord* shown = Record(index.row());
    if (!shown)
        return false;
    const uint8_t checked = value.toInt() == Qt::Checked ? 1 : 0;
    // Search results are copies, so the check is set on the copy and on the table's record with
    // that IP.
    if (m_searchMode) {
        (*m_searchResult)[static_cast<size_t>(m_page) * PAGE_SIZE + static_cast<size_t>(index.row())].checked = checked;
        if (MappingRecord* r = m_table->Find(shown->ip))
            r->checked = checked;
    } else {
        m_table->At(static_cast<size_t>(m_page) * PAGE_SIZE + static_cast<size_t>(index.row())).checked = checked;
    }
    emit dataChanged(index.siblingAtColumn(0), index.siblingAtColumn(2));
    return true;
}
