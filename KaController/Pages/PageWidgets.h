#pragma once
// What the console's pages and dialogs share: the list with a check box per row that every
// list command looks at, the list commands themselves (Edit, Delete, Clone, Move Up and Move
// Down act on the ticked rows), the number reading of the range checks, formatted message
// boxes and the OK/Cancel dialog frame.
#include <QDialog>
#include <QLabel>
#include <QStringList>
#include <QTreeWidget>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QBoxLayout;
class QDialogButtonBox;
class QFormLayout;
class QLineEdit;
class QPushButton;

// A report list whose first, untitled column holds each row's check box. Rows are addressed by
// index; the texts of a row are the columns after the check column.
class CCheckList : public QTreeWidget {
    Q_OBJECT
public:
    // `columns`: the titled columns after the check column, with their widths.
    CCheckList(const std::vector<std::pair<QString, int>>& columns, QWidget* parent);

    int RowCount() const { return topLevelItemCount(); }
    // Appends a row with the texts and no tick; its index. Each cell's tool tip is its text, so a
    // text cut to its column can be read whole.
    int AddRow(const QStringList& texts);
    void SetRowTexts(int row, const QStringList& texts);
    // The text of column `column` (1 is the first titled column).
    QString Text(int row, int column) const;
    bool IsChecked(int row) const;
    void SetChecked(int row, bool checked);
    // The ticked rows in list order.
    std::vector<int> CheckedRows() const;
    void ClearRows() { clear(); }
};

// The leading decimal number of a text as the console's checks read it: leading blanks, an
// optional sign, then the digits up to the first other character; no digits read as 0. Values
// beyond the 64-bit range stop growing at its ends.
int64_t LeadingDecimal(std::string_view text);

// A TCP port as the console takes it: digits only (no blank, sign or trailing character), as a
// number from 1 to `highest`. The programs read a port's whole text, so "27606x" or "27606 "
// would reach them as no port at all.
bool IsValidPort(std::string_view text, int64_t highest = 65535);

// printf into a std::string.
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A message box with the caption "Kestrin Agent" and an OK button.
void ShowMessage(QWidget* owner, const std::string& text);

// The single ticked row for Edit: -1 when none is ticked, -2 when more than one is (the message
// `tooMany` has then been shown).
int SingleCheckedRow(const CCheckList* list, QWidget* owner, const char* tooMany);

// Removes the entries whose rows are ticked; true when at least one went.
template <class T>
bool RemoveCheckedEntries(const CCheckList* list, std::vector<std::unique_ptr<T>>& entries)
{
    const std::vector<int> rows = list->CheckedRows();
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
        if (static_cast<size_t>(*it) < entries.size())
            entries.erase(entries.begin() + *it);
    return !rows.empty();
}

// Move Up (`up`) or Move Down of the one ticked row: swaps the entry with its neighbour and
// gives the entry's new index; -1 when nothing moved (no tick, more than one tick: `tooMany`
// shown, or the row already first or last).
template <class T>
int MoveCheckedEntry(const CCheckList* list, QWidget* owner, std::vector<T>& entries, bool up,
                     const char* tooMany)
{
    const std::vector<int> rows = list->CheckedRows();
    if (rows.size() > 1) {
        ShowMessage(owner, tooMany);
        return -1;
    }
    if (rows.empty())
        return -1;
    const int row = rows.front();
    const int to = up ? row - 1 : row + 1;
    if (to < 0 || static_cast<size_t>(to) >= entries.size())
        return -1;
    std::swap(entries[static_cast<size_t>(row)], entries[static_cast<size_t>(to)]);
    return to;
}

// Appends, for every ticked row in list order, a copy of its entry whose name has " - Copy"
// appended (`name` gives the member); the copies' rows are added by the caller. The number of
// copies made.
template <class T, class Copy>
size_t CloneCheckedEntries(const CCheckList* list, std::vector<std::unique_ptr<T>>& entries,
                           std::string T::*name, Copy copy)
{
    size_t made = 0;
    for (int row : list->CheckedRows()) {
        if (static_cast<size_t>(row) >= entries.size())
            continue;
        std::unique_ptr<T> clone(copy(*entries[static_cast<size_t>(row)]));
        if (!clone)
            continue;
        (*clone).*name += " - Copy";
        entries.push_back(std::move(clone));
        ++made;
    }
    return made;
}

// A modal dialog of the console with an OK and a Cancel button under its controls. OK runs
// OnOK, which checks what was typed and closes only when it passes; Cancel closes and leaves
// the settings as they were (the dialogs edit a working copy and apply it in OnOK).
class CKaDialog : public QDialog {
    Q_OBJECT
public:
    CKaDialog(const QString& caption, QWidget* parent);
    // Checks the working copy; on success applies it and closes with OK.
    virtual void OnOK() = 0;
    void OnCancel() { reject(); }

protected:
    // The layout that takes the dialog's controls (above the buttons).
    QBoxLayout* Body() const { return m_pBody; }
    // Shows a refusal of OnOK (caption "Kestrin Agent").
    void Refuse(const std::string& text) { ShowMessage(this, text); }

private:
    QBoxLayout* m_pBody = nullptr;
};

// Push buttons in a row (right-aligned under a list, or a column beside it).
QPushButton* AddButton(QBoxLayout* layout, const QString& text);
// A one-line edit with a label in a form. A password edit remembers the bytes it was filled
// with, for PasswordText.
QLineEdit* AddEdit(QFormLayout* form, const QString& label, const std::string& text,
                   bool password = false);
// The password a password edit holds: while it shows the text it was filled with, the bytes it
// was filled with (a password read from the file that is not UTF-8 shows with U+FFFD and must go
// back to the file as it was read), else the typed text in UTF-8.
std::string PasswordText(const QLineEdit* edit);
// False when the edit holds a typed password that cannot be protected (a control character): the
// field refuses it with its message. A password it was filled with is always kept.
bool PasswordAcceptable(const QLineEdit* edit);
QString Qs(const std::string& text);
std::string Ss(const QString& text);

// The role that answers `role` for a cell of the console's lists: a cell's tool tip is its whole
// text, so a text cut to its column can still be read whole. Every list row and list model asks
// it in its data().
inline int WholeTextRole(int role)
{
    return role == Qt::ToolTipRole ? int(Qt::DisplayRole) : role;
}
// Every cell of a list on one line: a text too long for its column is cut with "…" at its end,
// never wrapped (a table view wraps by default, and a wrapped text shows only its first words).
void ShowCellsOnOneLine(QAbstractItemView* list);

// What the last column of FitColumnsToContents does with a text wider than the room left:
// widen the column (the list then scrolls sideways), or cut the text with "…" to the room.
enum class LongLastText { Widen, Cut };
// Every column but the last as wide as its texts, the last (a status) taking the rest of the
// width, so the status is not pushed out of a page at the window's default size. With Widen the
// last column is never narrower than its own texts; with Cut it is never narrower than its title.
// `widest` caps the columns before the last (0 or a missing entry: no cap): a capped column is as
// wide as its texts up to its cap, and a longer text is cut with "…". `narrowest` gives a capped
// column a least width (0 or a missing entry: its title), so that it keeps a width it is known
// by while its texts are short. The list is a tree view or a table view.
void FitColumnsToContents(QAbstractItemView* list, LongLastText longText = LongLastText::Widen,
                          const std::vector<int>& widest = {}, const std::vector<int>& narrowest = {});
// The width a cell needs to show `text` whole in `list` (the text and the cell's margins).
int CellWidth(const QAbstractItemView* list, const QString& text);
// A list of texts with titled columns and their widths, each but the last fitted to its texts up
// to that width, the last taking the rest of the width: the status lists, the summaries of
// settings and the log. A text too long for its column is cut with "…" and shown whole as the
// cell's tool tip (AddTextRow), so the list never scrolls sideways for a long name, value or
// status; one row per item, no check boxes. With every title empty the list has no header.
QTreeWidget* TextList(const std::vector<std::pair<QString, int>>& columns, QWidget* parent);
// Appends a row to a list that cuts long texts; each cell's tool tip is its whole text, also
// after a later setText.
QTreeWidgetItem* AddTextRow(QTreeWidget* list, const QStringList& texts);
// A one-line label for a text of any length (the main dialog's status line): a text too long for
// the label is cut with "…" and shown whole as its tool tip, so a long text never widens the
// window.
class CCutLabel : public QLabel {
    Q_OBJECT
public:
    explicit CCutLabel(const QString& text, QWidget* parent = nullptr);
    void SetWholeText(const QString& text);
    // The text as it was given (text() is what the label shows, cut to its width).
    const QString& WholeText() const { return m_whole; }
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void Cut();
    QString m_whole;
};

// The first row whose first column is `first`, or null.
QTreeWidgetItem* FindRow(QTreeWidget* list, const QString& first);
// A connection's status in a two-column list of connections: its row gets the status, or goes
// when the status says "Disconnected"; a connection without a row gets one.
void UpdateConnectionRow(QTreeWidget* list, const QString& name, const QString& status);
