#include "KaController/Pages/KaMonitorDlg.h"

#include "KaController/ConsoleUi.h"
#include "KaController/KaControllerDlg.h"
#include "KaController/Links/SslLink.h"
#include "KaController/Pages/PageWidgets.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QTableView>

#include <algorithm>

namespace {
constexpr int kCheckWidth = 28;
constexpr int kAddressWidth = 200;

// The width of the widest address text: eight groups of four of the widest hex digit.
int LongestAddressWidth(const QAbstractItemView* list)
{
    QChar widest = QLatin1Char('0');
    for (QChar digit : QStringLiteral("0123456789abcdefABCDEF"))
        if (list->fontMetrics().horizontalAdvance(digit) > list->fontMetrics().horizontalAdvance(widest))
            widest = digit;
    return CellWidth(list, QStringList(8, QString(4, widest)).join(QLatin1Char(':')));
}
}  // namespace

CKaMonitorDlg::CKaMonitorDlg(QWidget* parent) : CKaPage(tr("Monitoring"), parent, false)
{
    auto* title = new QLabel(tr("Discovered Users"), this);
    Body()->addWidget(title);
    auto* searchRow = new QHBoxLayout;
    m_pSearch = new QLineEdit(this);
    m_pSearch->setPlaceholderText(tr("Address or user"));
    searchRow->addWidget(m_pSearch, 1);
    m_pSearchBtn = AddButton(searchRow, tr("Search"));
    m_pSearchBtn->setEnabled(false);
    QPushButton* clear = AddButton(searchRow, tr("Clear"));
    Body()->addLayout(searchRow);
    connect(m_pSearch, &QLineEdit::textChanged, this, [this] { m_pSearchBtn->setEnabled(true); });
    connect(m_pSearchBtn, &QPushButton::clicked, this, [this] { OnBnClickedSearch(); });
    connect(clear, &QPushButton::clicked, this, [this] { OnBnClickedClear(); });

    m_pModel = new CMappingModel(&m_table, &m_searchResult, this);
    m_pView = new QTableView(this);
    m_pView->setModel(m_pModel);
    m_pView->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_pView->setSelectionMode(QAbstractItemView::SingleSelection);
    m_pView->setShowGrid(true);
    m_pView->verticalHeader()->hide();
    m_pView->verticalHeader()->setDefaultSectionSize(m_pView->fontMetrics().height() + 6);
    // The IP Address column keeps its 200 pixels and grows for a longer address up to the
    // longest an address text can be, so IPv6 addresses that differ only at their end can be
    // told apart; a user too long for the room left is cut with "…" and shown whole as its tool
    // tip.
    ShowCellsOnOneLine(m_pView);
    const int longestAddress = LongestAddressWidth(m_pView) + 1;  // + the grid line
    FitColumnsToContents(m_pView, LongLastText::Cut, {kCheckWidth, std::max(kAddressWidth, longestAddress)},
                         {kCheckWidth, kAddressWidth});
    Body()->addWidget(m_pView, 1);

    auto* pager = new QHBoxLayout;
    const std::pair<const char*, void (CKaMonitorDlg::*)()> pages[] = {
        {"|<<", &CKaMonitorDlg::OnBnClickedFirstPage}, {"<", &CKaMonitorDlg::OnBnClickedPrevPage},
        {">", &CKaMonitorDlg::OnBnClickedNextPage},    {">>|", &CKaMonitorDlg::OnBnClickedLastPage},
    };
    for (const auto& [text, handler] : pages) {
        QPushButton* b = AddButton(pager, QString::fromLatin1(text));
        b->setMaximumWidth(48);
        connect(b, &QPushButton::clicked, this, [this, h = handler] { (this->*h)(); });
    }
    m_pPage = new QLabel(this);
    m_pTotal = new QLabel(this);
    pager->addSpacing(12);
    pager->addWidget(m_pPage);
    pager->addSpacing(24);
    pager->addWidget(m_pTotal);
    pager->addStretch(1);
    connect(AddButton(pager, tr("Delete")), &QPushButton::clicked, this, [this] { OnBnClickedDelete(); });
    Body()->addLayout(pager);

    // Enter anywhere on the page searches and then moves on as Tab would.
    for (int key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* enter = new QShortcut(QKeySequence(key), this);
        enter->setContext(Qt::WidgetWithChildrenShortcut);
        connect(enter, &QShortcut::activated, this, [this] {
            OnBnClickedSearch();
            focusNextChild();
        });
    }
    m_pTotal->setText(tr("Total Count: %1").arg(0));
    UpdatePageLabel();
}

QString CKaMonitorDlg::PageText() const
{
    return m_pPage->text();
}

QString CKaMonitorDlg::TotalText() const
{
    return m_pTotal->text();
}

int CKaMonitorDlg::PageCount() const
{
    const size_t n = m_pModel->ShownCount();
    const size_t pages = (n + CMappingModel::PAGE_SIZE - 1) / CMappingModel::PAGE_SIZE;
    return pages == 0 ? 1 : static_cast<int>(pages);
}

void CKaMonitorDlg::UpdatePageLabel()
{
    m_pPage->setText(tr("Page: %1/%2").arg(m_pModel->Page() + 1).arg(PageCount()));
}

void CKaMonitorDlg::ShowPage(int page)
{
    m_pModel->Show(m_pModel->SearchMode(), page);
    UpdatePageLabel();
}

void CKaMonitorDlg::OnUserIpMsg(const QByteArray& body)
{
    CMappingTable::UpdateStats stats;
    if (!m_table.ApplyUpdate(std::string_view(body.constData(), static_cast<size_t>(body.size())), &stats))
        return;  // "Parse status message failed!" or "Cannot find xml element ip_users!"
    // A removal changes what the search found: it runs again, without its warning.
    if (stats.removed > 0 && m_pModel->SearchMode())
        RunSearch(true);
    else
        m_pModel->Refresh();  // once per message: a page of 100 rows is cheap to redraw
    m_pTotal->setText(tr("Total Count: %1").arg(m_table.Size()));
    UpdatePageLabel();
    m_pSearchBtn->setEnabled(m_table.Size() != 0);
}

void CKaMonitorDlg::RunSearch(bool quiet)
{
    const std::string text = Ss(m_pSearch->text());
    m_searchResult.clear();
    if (text.empty()) {
        OnBnClickedClear();
        return;
    }
    bool truncated = false;
    m_searchResult = m_table.Search(text, MAX_SEARCH_RESULTS, truncated);
    if (truncated && !quiet)
        ShowMessage(this, "Warning: Displaying first 1000 matches only");
    // A re-run keeps the page unless it ran past the end of the new result.
    int page = quiet ? m_pModel->Page() : 0;
    m_pModel->Show(true, 0);
    if (page >= PageCount())
        page = PageCount() - 1;
    m_pModel->Show(true, page);
    UpdatePageLabel();
    if (!quiet)
        m_pView->scrollToTop();
}

void CKaMonitorDlg::OnBnClickedSearch()
{
    RunSearch(false);
}

void CKaMonitorDlg::OnBnClickedClear()
{
    const QSignalBlocker block(m_pSearch);
    m_pSearch->clear();
    m_searchResult.clear();
    m_pModel->Show(false, 0);
    UpdatePageLabel();
}

void CKaMonitorDlg::OnBnClickedFirstPage()
{
    ShowPage(0);
}

void CKaMonitorDlg::OnBnClickedPrevPage()
{
    if (m_pModel->Page() > 0)
        ShowPage(m_pModel->Page() - 1);
}

void CKaMonitorDlg::OnBnClickedNextPage()
{
    const size_t shownBefore = static_cast<size_t>(m_pModel->Page() + 1) * CMappingModel::PAGE_SIZE;
    if (shownBefore < m_pModel->ShownCount())
        ShowPage(m_pModel->Page() + 1);
}

void CKaMonitorDlg::OnBnClickedLastPage()
{
    ShowPage(PageCount() - 1);
}

void CKaMonitorDlg::OnBnClickedDelete()
{
    // The table is what counts, in search mode too.
    LinkUserIpList pairs = m_table.Checked();
    if (pairs.empty())
        return;
    CSslLink* link = MainDlg() ? MainDlg()->AgentLink() : nullptr;
    const size_t count = pairs.size();
    const char* noun = count == 1 ? "mapping" : "mappings";
    // The link sends a long list in as many requests as it needs; the agent then reports each
    // deletion back in the update messages, which remove the rows.
    if (!link || link->PostRequest({LINK_REQUEST_CLEAR_USER_IP, new LinkUserIpList(std::move(pairs))}) != 0) {
        ShowMessage(this, FormatText("The deletion of %zu %s could not be sent to the agent.", count, noun));
        return;
    }
    SetStatusText(MainDlg(), "Asked the agent to delete %zu %s.", count, noun);
}

void CKaMonitorDlg::ClearLive()
{
    m_table.Clear();
    m_searchResult.clear();
    {
        const QSignalBlocker block(m_pSearch);
        m_pSearch->clear();
    }
    m_pModel->Show(false, 0);
    m_pTotal->setText(tr("Total Count: %1").arg(0));
    UpdatePageLabel();
}
