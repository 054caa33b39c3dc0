#pragma once
// CKaPage: what every page of the console's page tree shares. A page is a child widget of the
// main dialog, created once at start; the main dialog shows one page at a time in its page
// area. A page that changes a setting emits settingsChanged(), which enables the main dialog's
// Commit and Save.
//
// Pages whose editor is not built yet keep the settings they read (so Save writes them back
// unchanged) and show their title, a note and a short summary of what they hold; built pages
// put their own controls under the title (Body()).
#include <QWidget>

#include <string>
#include <vector>

class QLabel;
class QVBoxLayout;
class CKaControllerDlg;

class CKaPage : public QWidget {
    Q_OBJECT
public:
    // `parent` is the main dialog (or null in tests); a placeholder page shows the note and
    // the summary, a built page leaves Body() empty for its controls.
    CKaPage(const QString& title, QWidget* parent, bool placeholder = true);

    // The main dialog the page was created for (null when built alone, as in tests).
    CKaControllerDlg* MainDlg() const { return m_pMainDlg; }

    // Empties what the agent's link fed into the page (live pages only); window thread.
    virtual void ClearLive() {}
    // Refreshes the summary lines from the page's settings.
    void RefreshSummary();

signals:
    void settingsChanged();

protected:
    // The lines the placeholder shows under the note (none by default).
    virtual std::vector<std::string> Summary() const { return {}; }
    // The layout under the title where a built page puts its controls.
    QVBoxLayout* Body() const { return m_pBody; }
    // Enables the main dialog's Commit and Save.
    void SettingsChanged() { emit settingsChanged(); }

private:
    QLabel* m_summary = nullptr;
    QVBoxLayout* m_pBody = nullptr;
    CKaControllerDlg* m_pMainDlg = nullptr;
};

