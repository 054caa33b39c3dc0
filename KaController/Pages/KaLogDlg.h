#pragma once
// The Logs page: the agent's debug-log lines as the agent sends them over the console link (at
// most 5000 rows: the list starts again from the top when it is full), a search that selects
// the matching rows, and "Clear Log", which also clears the agent's debug log.
#include "KaController/Pages/KaPage.h"

#include <QByteArray>

class QLineEdit;
class QPushButton;
class QTreeWidget;

class CKaLogDlg : public CKaPage {
    Q_OBJECT
public:
    static constexpr int MAX_ROWS = 5000;

    explicit CKaLogDlg(QWidget* parent);

    // A batch of log lines (UTF-8 text).
    void OnDebugLogMsg(const QByteArray& batch);
    void OnBnClickedSearch();
    void OnBnClickedClearLog();
    // The agent's connection ended: the list and the search text are emptied.
    void ClearLive() override;

    QTreeWidget* List() const { return m_pList; }
    QLineEdit* SearchEdit() const { return m_pSearch; }

private:
    void AddLine(const QByteArray& line);

    QTreeWidget* m_pList = nullptr;
    QLineEdit* m_pSearch = nullptr;
    QPushButton* m_pSearchBtn = nullptr;
};
