/*
 * Lists the mobile devices the MDM link reports and shows one device's state on demand.
 * CMdmDeviceModel keeps every device in arrival order, with an index from UDID to position, so a
 * device reported again replaces its record. An optional filter keeps the positions of matching
 * devices, and the table then shows only those. The page parses device-list messages into the
 * model, drives the filter from its edit and remembers the UDID of the last clicked row. For
 * "Retrieve Device State" it builds that device's state text and shows it in CKaMdmDeviceStateDlg.
 */
#include "KaController/Pages/KaMdmMobileDevicesDlg.h"

#include "KaController/ConsoleUi.h"
#include "KaController/KaControllerDlg.h"
#include "KaController/Pages/PageWidgets.h"
#include "common/platform/Markup.h"
#include "common/platform/Paths.h"

#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

#include <cstring>

namespace {

// The order here is the column order; data() returns the fields in the same order by column
// number.
constexpr const char* kColumns[] = {"UDID", "User", "Name", "Type"};
// The widest the UDID, User and Name columns grow for their texts (pixels).
constexpr int kColumnCap = 150;

// The type shown for a device: Apple devices are shown as "iOS".
std::string DisplayType(const std::string& type)
{
    return type == "Apple" ? "iOS" : type;
}

}  // namespace

int CMdmDeviceModel::rowCount(const QModelIndex& parent) const
{
    if (parent.isValid())
        return 0;
    // While a filter is on, the row count is the number of matches, not the number of devices.
    return static_cast<int>(m_bFilter ? m_matches.size() : m_devices.size());
}

int CMdmDeviceModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(std::size(kColumns));
}

const MdmDeviceRecord* CMdmDeviceModel::Row(int row) const
{
    if (row < 0 || row >= rowCount())
        return nullptr;
    // Maps a view row to a device position, through m_matches when filtering and directly
    // otherwise. Out-of-range rows, such as -1 for a click on empty space, give null.
    const size_t at = m_bFilter ? m_matches[static_cast<size_t>(row)] : static_cast<size_t>(row);
    return &m_devices[at];
}

QVariant CMdmDeviceModel::data(const QModelIndex& index, int role) const
{
    const MdmDeviceRecord* record = Row(index.row());
    // Text is returned only for roles that WholeTextRole maps to the display role; every other
    // role gets an empty value.
    if (!record || WholeTextRole(role) != Qt::DisplayRole)
        return QVariant();
    switch (index.column()) {
    case 0: return Qs(record->udid);
    case 1: return Qs(record->user);
    case 2: return Qs(record->name);
    case 3: return Qs(record->type);
    default: return QVariant();
    }
}

QVariant CMdmDeviceModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
        section >= static_cast<int>(std::size(kColumns)))
        return QAbstractTableModel::headerData(section, orientation, role);
    return tr(kColumns[section]);
}

void CMdmDeviceModel::Upsert(MdmDeviceRecord record)
{
    auto found = m_index.find(record.udid);
    // A known UDID keeps its position and its record is replaced in place, so m_index and
    // m_matches stay valid.
    if (found != m_index.end()) {
        MdmDeviceRecord& known = m_devices[found->second];
        known = std::move(record);
        if (!m_bFilter) {
            const int row = static_cast<int>(found->second);
            emit dataChanged(index(row, 0), index(row, columnCount() - 1));
        } else {
            // The filter result shows positions; a shown row repaints with the new values.
            emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
        }
        return;
    }
    const int row = static_cast<int>(m_devices.size());
    // While filtering, the new device is not added to the matches and no rows are inserted; it
    // appears once the filter is run again or cleared.
    if (!m_bFilter)
        beginInsertRows(QModelIndex(), row, row);
    m_index.emplace(record.udid, m_devices.size());
    m_devices.push_back(std::move(record));
    if (!m_bFilter)
        endInsertRows();
}

bool CMdmDeviceModel::Filter(const std::string& text)
{
    beginResetModel();
    m_matches.clear();
    // Empty text turns the filter off, and the reset shows every device again.
    m_bFilter = !text.empty();
    bool cut = false;
    if (m_bFilter) {
        for (size_t i = 0; i < m_devices.size(); ++i) {
            const MdmDeviceRecord& d = m_devices[i];
            // A device matches when any of its four fields contains the text, case-sensitively.
            // Type is compared as stored, so "iOS" matches Apple devices and "Apple" does not.
            if (d.udid.find(text) == std::string::npos && d.user.find(text) == std::string::npos &&
                d.name.find(text) == std::string::npos && d.type.find(text) == std::string::npos)
                continue;
            // The loop stops at the first match beyond MAX_MATCHES, so true means more matches
            // exist than are shown; exactly MAX_MATCHES matches return false.
            if (m_matches.size() == MAX_MATCHES) {
                cut = true;
                break;
            }
            m_matches.push_back(i);
        }
    }
    endResetModel();
    return cut;
}

void CMdmDeviceModel::ClearFilter()
{
    Filter(std::string());
}

CKaMdmMobileDevicesDlg::CKaMdmMobileDevicesDlg(QWidget* parent) : CKaPage(tr("Mobile Devices"), parent, false)
{
    auto* filterRow = new QHBoxLayout;
    filterRow->addWidget(new QLabel(tr("Mobile Device"), this));
    m_pFilter = new QLineEdit(this);
    filterRow->addWidget(m_pFilter, 1);
    m_pFilterBtn = AddButton(filterRow, tr("Filter"));
    // The Filter button starts disabled. Any text change enables it, and each device list sets it
    // by whether the model holds any device.
    m_pFilterBtn->setEnabled(false);
    QPushButton* clear = AddButton(filterRow, tr("Clear"));
    Body()->addLayout(filterRow);
    connect(m_pFilter, &QLineEdit::textChanged, this, [this] { m_pFilterBtn->setEnabled(true); });
    connect(m_pFilter, &QLineEdit::returnPressed, this, [this] { OnBnClickedFilter(); });
    connect(m_pFilterBtn, &QPushButton::clicked, this, [this] { OnBnClickedFilter(); });
    connect(clear, &QPushButton::clicked, this, [this] { OnBnClickedClear(); });

    m_pModel = new CMdmDeviceModel(this);
    m_pView = new QTableView(this);
    m_pView->setModel(m_pModel);
    m_pView->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_pView->setSelectionMode(QAbstractItemView::SingleSelection);
    m_pView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_pView->verticalHeader()->setVisible(false);
    m_pView->verticalHeader()->setDefaultSectionSize(m_pView->fontMetrics().height() + 6);
    // Each cell on one line: a value too long for its column (a 40-digit UDID, a long device
    // name) is cut with "…" and shown whole as its tool tip. UDID, User and Name are as wide as
    // their texts up to their caps; Type takes the rest of the width.
    ShowCellsOnOneLine(m_pView);
    FitColumnsToContents(m_pView, LongLastText::Cut, {kColumnCap, kColumnCap, kColumnCap});
    // Mouse presses on the viewport go through eventFilter, which records the clicked device.
    m_pView->viewport()->installEventFilter(this);
    Body()->addWidget(m_pView, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    connect(AddButton(buttons, tr("Retrieve Device State")), &QPushButton::clicked, this,
            [this] { OnBnClickedRetrieveDeviceState(); });
    Body()->addLayout(buttons);
}

bool CKaMdmMobileDevicesDlg::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_pView->viewport() && event->type() == QEvent::MouseButtonPress) {
        const QModelIndex at = m_pView->indexAt(static_cast<QMouseEvent*>(event)->position().toPoint());
        // A press on empty space passes -1, which clears the remembered UDID; the event is always
        // passed on to the base class.
        OnNMClickList(at.isValid() ? at.row() : -1);
    }
    return CKaPage::eventFilter(watched, event);
}

void CKaMdmMobileDevicesDlg::OnNMClickList(int row)
{
    const MdmDeviceRecord* record = m_pModel->Row(row);
    m_selectedUdid = record ? record->udid : std::string();
}

void CKaMdmMobileDevicesDlg::OnDevicesMsg(const QByteArray& body)
{
    // A body that is no device list is reported in the status line, not in a message box:
    // lists can come in floods.
    // The text ends at the zero byte that a sender may put after an XML body.
    const std::string text(body.constData(), strnlen(body.constData(), static_cast<size_t>(body.size())));
    // Example: an 11-byte body made of "<devices/>" and a zero byte is parsed as the 10 characters
    // before the zero.
    kestrin::CMarkup xml;
    if (!xml.SetDoc(text)) {
        SetStatusText(MainDlg(), "Parse status message failed!");
        return;
    }
    if (!xml.FindElem("devices")) {
        SetStatusText(MainDlg(), "Cannot find xml element devices!");
        return;
    }
    xml.IntoElem();
    // Every "add_list" element is read, and every "entry" inside it becomes one record.
    while (xml.FindElem("add_list")) {
        xml.IntoElem();
        while (xml.FindElem("entry")) {
            xml.IntoElem();
            MdmDeviceRecord record;
            const std::pair<const char*, std::string*> fields[] = {
                {"udid", &record.udid}, {"user", &record.user}, {"name", &record.name}, {"type", &record.type}};
            for (const auto& [name, field] : fields) {
                // Each field is searched from the entry's first child, so the four elements may
                // come in any order; a missing one stays empty.
                xml.ResetMainPos();
                if (xml.FindElem(name))
                    *field = xml.GetData();
            }
            // The type is converted before storing, so both the table and the filter see "iOS" for
            // Apple devices.
            record.type = DisplayType(record.type);
            xml.OutOfElem();
            m_pModel->Upsert(std::move(record));
        }
        xml.OutOfElem();
    }
    m_pFilterBtn->setEnabled(m_pModel->DeviceCount() != 0);
}

void CKaMdmMobileDevicesDlg::OnBnClickedFilter()
{
    const std::string text = Ss(m_pFilter->text());
    if (text.empty()) {
        // An empty filter text does the same as the Clear button.
        OnBnClickedClear();
        return;
    }
    // m_bQuiet suppresses the truncation warning for one filter run, and it is cleared after every
    // run that gets here.
    if (m_pModel->Filter(text) && !m_bQuiet)
        ShowMessage(this, "Warning: Displaying first 1000 matches only");
    m_bQuiet = false;
    m_pView->scrollToTop();
}

void CKaMdmMobileDevicesDlg::OnBnClickedClear()
{
    m_pFilter->clear();
    m_pModel->ClearFilter();
}

void CKaMdmMobileDevicesDlg::OnBnClickedRetrieveDeviceState()
{
    // The UDID comes from the last click on a row; never clicking, or clicking empty space, leaves
    // it empty.
    if (m_selectedUdid.empty()) {
        ShowMessage(this, "Please select a device to retrieve device state");
        return;
    }
    std::string dir;
    // GetInstallDir must return 0 and BuildDeviceStateText a non-negative value, which fills
    // m_info; either failure shows the same message.
    if (kestrin::GetInstallDir(dir) == 0 && BuildDeviceStateText(m_selectedUdid, dir, m_info) >= 0) {
        CKaMdmDeviceStateDlg dlg(m_info, this);
        ConsoleRunDialog(dlg);
        return;
    }
    ShowMessage(this, "Unable to get HIP information for selected device");
}

CKaMdmDeviceStateDlg::CKaMdmDeviceStateDlg(const CMdmDeviceInfo& info, QWidget* parent) : QDialog(parent)
{
    setWindowTitle(tr("Quorvane Networks Kestrin Agent MDM Integration Service Mobile Device State"));
    auto* layout = new QVBoxLayout(this);
    // Each part becomes a titled group holding a read-only, word-wrapped copy of its text, stacked
    // with equal stretch above the OK button.
    const std::pair<QString, const std::string*> parts[] = {
        {tr("Mobile Device Data from MDM"), &info.m_strMdmData},
        {tr("Host Information Profile for Veilgate Gateway"), &info.m_strHip},
    };
    for (const auto& [title, text] : parts) {
        auto* group = new QGroupBox(title, this);
        auto* groupLayout = new QVBoxLayout(group);
        auto* edit = new QPlainTextEdit(Qs(*text), group);
        edit->setReadOnly(true);
        edit->setLineWrapMode(QPlainTextEdit::WidgetWidth);
        edit->setObjectName(title);
        groupLayout->addWidget(edit);
        layout->addWidget(group, 1);
    }
    auto* ok = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    connect(ok, &QDialogButtonBox::accepted, this, &QDialog::accept);
    layout->addWidget(ok);
    resize(640, 560);
}
