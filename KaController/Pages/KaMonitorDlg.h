#pragma once
// The Monitoring page: the console's copy of the agent's mapping table, 100 rows a page in a
// model/view list (no widget per row, so the page keeps up with a full table while the agent
// streams its changes), a search over addresses and users, and the deletion of the ticked
// mappings through the agent.
#include "KaController/Pages/KaPage.h"
#include "KaController/Pages/MappingTable.h"

#include <QByteArray>

#include <memory>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;

class CKaMonitorDlg : public CKaPage {
    Q_OBJECT
public:
    static constexpr size_t MAX_SEARCH_RESULTS = 1000;

    explicit CKaMonitorDlg(QWidget* parent);

    // An update message of the agent (its body).
    void OnUserIpMsg(const QByteArray& body);
    void OnBnClickedSearch();
    void OnBnClickedClear();
    void OnBnClickedDelete();
    void OnBnClickedFirstPage();
    void OnBnClickedPrevPage();
    void OnBnClickedNextPage();
    void OnBnClickedLastPage();
    void UpdatePageLabel();
    // The agent's connection ended: the table, the search and their labels are emptied.
    void ClearLive() override;

    CMappingTable& Table() { return m_table; }
    const std::vector<MappingRecord>& SearchResult() const { return m_searchResult; }
    CMappingModel* Model() const { return m_pModel; }
    QTableView* View() const { return m_pView; }
    QLineEdit* SearchEdit() const { return m_pSearch; }
    QPushButton* SearchButton() const { return m_pSearchBtn; }
    QString PageText() const;
    QString TotalText() const;

private:
    int PageCount() const;
    void ShowPage(int page);
    void RunSearch(bool quiet);

    CMappingTable m_table;
    std::vector<MappingRecord> m_searchResult;
    CMappingModel* m_pModel = nullptr;
    QTableView* m_pView = nullptr;
    QLineEdit* m_pSearch = nullptr;
    QPushButton* m_pSearchBtn = nullptr;
    QLabel* m_pPage = nullptr;
    QLabel* m_pTotal = nullptr;
};
