#include "KaController/Pages/PageWidgets.h"

#include "KaController/ConsoleUi.h"
#include "common/config/PasswordProtect.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <limits>

namespace {

// A row of a list that cuts long texts: each cell's tool tip is its display text, so a name or
// status cut to its column can still be read whole.
class TipRow : public QTreeWidgetItem {
public:
    TipRow(QTreeWidget* list, const QStringList& texts) : QTreeWidgetItem(list, texts) {}
    QVariant data(int column, int role) const override
    {
        return QTreeWidgetItem::data(column, WholeTextRole(role));
    }
};

}  // namespace

CCheckList::CCheckList(const std::vector<std::pair<QString, int>>& columns, QWidget* parent)
    : QTreeWidget(parent)
{
    QStringList titles{QString()};
    for (const auto& column : columns)
        titles << column.first;
    setColumnCount(static_cast<int>(titles.size()));
    setHeaderLabels(titles);
    setRootIsDecorated(false);
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    ShowCellsOnOneLine(this);
    header()->setStretchLastSection(true);
    setColumnWidth(0, 28);
    // The last column takes the rest of the width (so no scroll bar for a few pixels).
    for (size_t i = 0; i + 1 < columns.size(); ++i)
        setColumnWidth(static_cast<int>(i + 1), columns[i].second);
}

int CCheckList::AddRow(const QStringList& texts)
{
    auto* item = new TipRow(this, {});
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(0, Qt::Unchecked);
    for (int i = 0; i < texts.size(); ++i)
        item->setText(i + 1, texts[i]);
    return topLevelItemCount() - 1;
}

void CCheckList::SetRowTexts(int row, const QStringList& texts)
{
    QTreeWidgetItem* item = topLevelItem(row);
    if (!item)
        return;
    for (int i = 0; i < texts.size(); ++i)
        item->setText(i + 1, texts[i]);
}

QString CCheckList::Text(int row, int column) const
{
    const QTreeWidgetItem* item = topLevelItem(row);
    return item ? item->text(column) : QString();
}

bool CCheckList::IsChecked(int row) const
{
    const QTreeWidgetItem* item = topLevelItem(row);
    return item && item->checkState(0) != Qt::Unchecked;
}

void CCheckList::SetChecked(int row, bool checked)
{
    if (QTreeWidgetItem* item = topLevelItem(row))
        item->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
}

std::vector<int> CCheckList::CheckedRows() const
{
    std::vector<int> rows;
    for (int i = 0; i < topLevelItemCount(); ++i)
        if (IsChecked(i))
            rows.push_back(i);
    return rows;
}

int64_t LeadingDecimal(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                               text[i] == '\r' || text[i] == '\v' || text[i] == '\f'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
    }
    return negative ? -value : value;
}

bool IsValidPort(std::string_view text, int64_t highest)
{
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    const int64_t value = LeadingDecimal(text);
    return value >= 1 && value <= highest;
}

std::string FormatText(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        std::vsnprintf(out.data(), out.size() + 1, format, args);
    va_end(args);
    return out;
}

void ShowMessage(QWidget* owner, const std::string& text)
{
    ConsoleMessageBox(owner, text);
}

int SingleCheckedRow(const CCheckList* list, QWidget* owner, const char* tooMany)
{
    const std::vector<int> rows = list->CheckedRows();
    if (rows.empty())
        return -1;
    if (rows.size() > 1) {
        ShowMessage(owner, tooMany);
        return -2;
    }
    return rows.front();
}

CKaDialog::CKaDialog(const QString& caption, QWidget* parent) : QDialog(parent)
{
    setWindowTitle(caption);
    auto* top = new QVBoxLayout(this);
    m_pBody = new QVBoxLayout;
    top->addLayout(m_pBody, 1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    top->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, [this] { OnOK(); });
    connect(buttons, &QDialogButtonBox::rejected, this, [this] { OnCancel(); });
}

QPushButton* AddButton(QBoxLayout* layout, const QString& text)
{
    auto* button = new QPushButton(text);
    button->setAutoDefault(false);
    layout->addWidget(button);
    return button;
}

namespace {

// Properties of a password edit: the bytes it was filled with and the text it then showed.
constexpr char kFilledBytes[] = "kestrinFilledBytes";
constexpr char kFilledText[] = "kestrinFilledText";

bool ShowsFilledText(const QLineEdit* edit)
{
    return edit->property(kFilledBytes).isValid() && edit->text() == edit->property(kFilledText).toString();
}

}  // namespace

QLineEdit* AddEdit(QFormLayout* form, const QString& label, const std::string& text, bool password)
{
    auto* edit = new QLineEdit(Qs(text));
    if (password) {
        edit->setEchoMode(QLineEdit::Password);
        edit->setProperty(kFilledBytes, QByteArray(text.data(), static_cast<qsizetype>(text.size())));
        edit->setProperty(kFilledText, edit->text());
    }
    form->addRow(label, edit);
    return edit;
}

std::string PasswordText(const QLineEdit* edit)
{
    if (ShowsFilledText(edit)) {
        const QByteArray bytes = edit->property(kFilledBytes).toByteArray();
        return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
    }
    return Ss(edit->text());
}

bool PasswordAcceptable(const QLineEdit* edit)
{
    return ShowsFilledText(edit) ||
           kestrin::FindPasswordTextFault(Ss(edit->text())) == kestrin::PasswordTextFault::None;
}

QString Qs(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string Ss(const QString& text)
{
    return text.toUtf8().toStdString();
}

void ShowCellsOnOneLine(QAbstractItemView* list)
{
    list->setTextElideMode(Qt::ElideRight);
    if (auto* tree = qobject_cast<QTreeView*>(list))
        tree->setWordWrap(false);
    else if (auto* table = qobject_cast<QTableView*>(list))
        table->setWordWrap(false);
}

int CellWidth(const QAbstractItemView* list, const QString& text)
{
    // The item delegate leaves this margin on either side of a cell's text.
    const int margin = list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list) + 1;
    return list->fontMetrics().horizontalAdvance(text) + 2 * margin;
}

namespace {

// The header whose sections are the columns of a tree or table view.
QHeaderView* ColumnHeader(QAbstractItemView* list)
{
    if (auto* tree = qobject_cast<QTreeView*>(list))
        return tree->header();
    if (auto* table = qobject_cast<QTableView*>(list))
        return table->horizontalHeader();
    return nullptr;
}

// Fits the columns of a list to their texts whenever its rows change. The header stretches its
// last section over the rest of the width, but never below the width the section had when the
// stretching began (the default section width, unless told otherwise). That floor is kept at the
// width of the last column's texts: a default width wider than the room left gave a scroll range
// of a few pixels with every text in sight, and a text wider than the default was cut without a
// scroll bar. A capped column before the last is as wide as its texts up to its cap (and no
// narrower than its least width); it is resized only when that width changes, so a width the
// person dragged stays until then.
class ColumnFitter : public QObject {
public:
    ColumnFitter(QAbstractItemView* list, QHeaderView* header, LongLastText longText, const std::vector<int>& widest,
                 const std::vector<int>& narrowest)
        : QObject(list), m_list(list), m_header(header), m_fitTexts(longText == LongLastText::Widen),
          m_widest(widest), m_narrowest(narrowest)
    {
        m_fitted.assign(m_widest.size(), -1);
        QAbstractItemModel* model = list->model();
        connect(model, &QAbstractItemModel::dataChanged, this, [this] { Schedule(); });
        connect(model, &QAbstractItemModel::rowsInserted, this, [this] { Schedule(); });
        connect(model, &QAbstractItemModel::rowsRemoved, this, [this] { Schedule(); });
        connect(model, &QAbstractItemModel::modelReset, this, [this] { Schedule(); });
        Update();
    }

private:
    // A column's entry of a width list; 0 when it has none.
    static int Entry(const std::vector<int>& widths, int column)
    {
        return column >= 0 && static_cast<size_t>(column) < widths.size() ? widths[static_cast<size_t>(column)] : 0;
    }

    // Once the model's changes are done (a burst of rows is measured once). The call is posted
    // to this object, a child of the list: the list's model still signals while the list is
    // being destroyed, and the posted call goes with this object.
    void Schedule()
    {
        if (m_scheduled)
            return;
        m_scheduled = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_scheduled = false;
                Update();
            },
            Qt::QueuedConnection);
    }

    void Update()
    {
        QHeaderView* header = m_header;
        const int last = header->logicalIndex(header->count() - 1);
        if (last < 0)
            return;
        const QAbstractItemView* view = m_list;  // the views hide the public hint
        for (int column = 0; column < header->count(); ++column) {
            const int cap = Entry(m_widest, column);
            if (column == last || cap <= 0)
                continue;
            const int texts = std::max({view->sizeHintForColumn(column), header->sectionSizeHint(column),
                                        Entry(m_narrowest, column)});
            const int width = std::min(cap, texts);
            int& fitted = m_fitted[static_cast<size_t>(column)];
            if (width != fitted) {
                fitted = width;
                header->resizeSection(column, width);
            }
        }
        // Cutting long texts, the floor is only the title: the column never outgrows the room.
        const int texts = m_fitTexts ? view->sizeHintForColumn(last) : 0;
        const int width = std::max({texts, header->sectionSizeHint(last), header->minimumSectionSize()});
        if (width == m_width)
            return;
        m_width = width;
        // The floor is the section's width when stretching is switched on.
        header->setStretchLastSection(false);
        header->resizeSection(last, width);
        header->setStretchLastSection(true);
    }

    QAbstractItemView* m_list;
    QHeaderView* m_header;
    const bool m_fitTexts;
    const std::vector<int> m_widest;
    const std::vector<int> m_narrowest;
    std::vector<int> m_fitted;
    int m_width = -1;
    bool m_scheduled = false;
};

}  // namespace

void FitColumnsToContents(QAbstractItemView* list, LongLastText longText, const std::vector<int>& widest,
                          const std::vector<int>& narrowest)
{
    QHeaderView* header = ColumnHeader(list);
    if (!header)
        return;
    header->setStretchLastSection(true);
    for (int i = 0; i + 1 < header->count(); ++i) {
        const bool capped = static_cast<size_t>(i) < widest.size() && widest[static_cast<size_t>(i)] > 0;
        header->setSectionResizeMode(i, capped ? QHeaderView::Interactive : QHeaderView::ResizeToContents);
    }
    new ColumnFitter(list, header, longText, widest, narrowest);
}

QTreeWidget* TextList(const std::vector<std::pair<QString, int>>& columns, QWidget* parent)
{
    auto* list = new QTreeWidget(parent);
    QStringList titles;
    std::vector<int> widest;
    bool titled = false;
    for (const auto& [title, width] : columns) {
        titles << title;
        widest.push_back(width);
        titled = titled || !title.isEmpty();
    }
    list->setColumnCount(static_cast<int>(titles.size()));
    list->setHeaderLabels(titles);
    list->setHeaderHidden(!titled);
    list->setRootIsDecorated(false);
    list->setAllColumnsShowFocus(true);
    ShowCellsOnOneLine(list);
    FitColumnsToContents(list, LongLastText::Cut, widest);
    return list;
}

QTreeWidgetItem* AddTextRow(QTreeWidget* list, const QStringList& texts)
{
    return new TipRow(list, texts);
}
CCutLabel::CCutLabel(const QString& text, QWidget* parent) : QLabel(parent)
{
    SetWholeText(text);
}

void CCutLabel::SetWholeText(const QString& text)
{
    m_whole = text;
    setToolTip(text);
    Cut();
}

QSize CCutLabel::minimumSizeHint() const
{
    // As narrow as "…": the label takes the width the layout gives it, whatever its text.
    const QMargins frame = contentsMargins();
    return {fontMetrics().horizontalAdvance(QChar(0x2026)) + frame.left() + frame.right() + 2 * margin(),
            QLabel::minimumSizeHint().height()};
}

QSize CCutLabel::sizeHint() const
{
    return {minimumSizeHint().width(), QLabel::sizeHint().height()};
}

void CCutLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    Cut();
}

void CCutLabel::Cut()
{
    const int room = contentsRect().width() - 2 * margin() - indent();
    setText(fontMetrics().elidedText(m_whole, Qt::ElideRight, std::max(room, 0)));
}

QTreeWidgetItem* FindRow(QTreeWidget* list, const QString& first)
{
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        if (list->topLevelItem(i)->text(0) == first)
            return list->topLevelItem(i);
    return nullptr;
}

void UpdateConnectionRow(QTreeWidget* list, const QString& name, const QString& status)
{
    if (QTreeWidgetItem* row = FindRow(list, name)) {
        if (status.contains(QLatin1String("Disconnected")))
            delete row;
        else
            row->setText(1, status);
        return;
    }
    AddTextRow(list, {name, status});
}
