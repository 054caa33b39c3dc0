/*
 * Shows the agent's debug log as a three-column list (time, level, message). OnDebugLogMsg splits
 * each batch into lines and AddLine parses each line into a row. The search selects the matching
 * rows. Clear Log empties the list and asks the agent, over its link, to clear its own log.
 */
#include "KaController/Pages/KaLogDlg.h"

#include "KaController/KaControllerDlg.h"
#include "KaController/Links/SslLink.h"
#include "KaController/Pages/PageWidgets.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

CKaLogDlg::CKaLogDlg(QWidget* parent) : CKaPage(tr("Logs"), parent, false)
{
    auto* searchRow = new QHBoxLayout;
    searchRow->addWidget(new QLabel(tr("Log"), this));
    m_pSearch = new QLineEdit(this);
    searchRow->addWidget(m_pSearch, 1);
    m_pSearchBtn = AddButton(searchRow, tr("Search"));
    m_pSearchBtn->setDefault(true);
    Body()->addLayout(searchRow);
    connect(m_pSearch, &QLineEdit::textChanged, this, [this] { m_pSearchBtn->setEnabled(true); });
    connect(m_pSearch, &QLineEdit::returnPressed, this, [this] { OnBnClickedSearch(); });
    connect(m_pSearchBtn, &QPushButton::clicked, this, [this] { OnBnClickedSearch(); });

    // A line too long for the list is cut with "…" and shown whole as the cell's tool tip.
    m_pList = TextList({{tr("Time"), 170}, {tr("Level"), 60}, {tr("Messages"), 500}}, this);
    m_pList->setUniformRowHeights(true);
    // Multi-selection lets the search mark every matching row at once, not just one.
    m_pList->setSelectionMode(QAbstractItemView::MultiSelection);
    Body()->addWidget(m_pList, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    connect(AddButton(buttons, tr("Clear Log")), &QPushButton::clicked, this, [this] { OnBnClickedClearLog(); });
    Body()->addLayout(buttons);
}

void CKaLogDlg::AddLine(const QByteArray& line)
{
    // "<time> [<level> <line>]: <text>": the time before the first "[", the 6 characters after
    // it, and the text after the first "]" without the ": " that follows it.
    QString time, level, message;
    // Example: "10:02:11 [DEBUG 17]: link up" gives time "10:02:11", level "DEBUG" (the six
    // characters "DEBUG " trimmed) and message "link up", since close + 3 skips "]: ". A line
    // without both brackets goes whole into the message column.
    const qsizetype open = line.indexOf('[');
    const qsizetype close = line.indexOf(']');
    if (open >= 0 && close >= 0) {
        time = QString::fromUtf8(line.left(open)).trimmed();
        level = QString::fromUtf8(line.mid(open + 1, 6)).trimmed();
        message = QString::fromUtf8(line.mid(close + 3));
    } else {
        message = QString::fromUtf8(line);
    }
    AddTextRow(m_pList, {time, level, message});
    // The check runs after the row is added, so the 5000th row empties the list and the next line
    // starts at the top.
    if (m_pList->topLevelItemCount() >= MAX_ROWS)
        m_pList->clear();
}

void CKaLogDlg::OnDebugLogMsg(const QByteArray& batch)
{
    qsizetype start = 0;
    const qsizetype n = batch.size();
    // CR, LF and NUL all end a line, and empty pieces are skipped, so "a\r\nb" yields exactly two
    // rows, "a" and "b".
    while (start < n) {
        qsizetype end = start;
        while (end < n && batch[end] != '\r' && batch[end] != '\n' && batch[end] != '\0')
            ++end;
        if (end > start)
            AddLine(batch.mid(start, end - start));
        start = end + 1;
    }
}

void CKaLogDlg::OnBnClickedSearch()
{
    const QString text = m_pSearch->text();
    if (text.isEmpty() || m_pList->topLevelItemCount() == 0)
        return;
    m_pList->clearSelection();
    QTreeWidgetItem* last = nullptr;
    for (int i = 0; i < m_pList->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = m_pList->topLevelItem(i);
        // Matching is case-sensitive and looks only at the time and message columns, never the
        // level.
        if (row->text(0).contains(text) || row->text(2).contains(text)) {
            row->setSelected(true);
            last = row;
        }
    }
    if (!last)
        return;
    // NoUpdate moves the current item to the last match without touching the selection, so every
    // match stays selected.
    m_pList->setCurrentItem(last, 0, QItemSelectionModel::NoUpdate);
    m_pList->scrollToItem(last);
    m_pList->setFocus();
}

void CKaLogDlg::OnBnClickedClearLog()
{
    // The local list is cleared even without a main dialog or agent link; the request to the agent
    // is sent only when both exist.
    ClearLive();
    if (CSslLink* link = MainDlg() ? MainDlg()->AgentLink() : nullptr)
        link->PostRequest({LINK_REQUEST_CLEAR_DEBUG_LOG, nullptr});
}

void CKaLogDlg::ClearLive()
{
    m_pList->clear();
    m_pSearch->clear();
}
