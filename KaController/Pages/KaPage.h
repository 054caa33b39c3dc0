#pragma once
// CKaPage: what every page of the console's page tree shares. A page is a child widget of the
// main dialog, created once at start; the main dialog shows one page at a time in its page
// area. A page that changes a setting emits settingsChanged(), which enables the main dialog's
// Commit and Save.
//
// Pages whose editor is not built yet keep the settings they read (so Save writes them back
// unchanged) and show their title, a note and a short summary of what they hold.
#include <QWidget>

#include <string>
#include <vector>

class QLabel;

class CKaPage : public QWidget {
    Q_OBJECT
public:
    CKaPage(const QString& title, QWidget* parent);

    // Empties what the agent's link fed into the page (live pages only); window thread.
    virtual void ClearLive() {}
    // Refreshes the summary lines from the page's settings.
    void RefreshSummary();

signals:
    void settingsChanged();

protected:
    // The lines the placeholder shows under the note (none by default).
    virtual std::vector<std::string> Summary() const { return {}; }

private:
    QLabel* m_summary = nullptr;
};

