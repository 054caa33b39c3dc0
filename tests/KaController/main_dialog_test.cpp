// The console's main dialog: the debug level from the registry, the page tree, and closing with
// unsaved changes.
#include "KaController/KaControllerDlg.h"
#include "KaController/Pages/KaPage.h"
#include "common/config/SharedNames.h"
#include "common/platform/Registry.h"
#include "tests/KaController/support/ConsoleTestHost.h"

#include <QAction>
#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

namespace {

// Probes only actions 0 to 5, in ascending order, so the list holds every checked level; a stored
// 7 can give nothing but an empty list here.
QList<int> MarkedLevels(const CKaControllerDlg& dlg)
{
    QList<int> marked;
    for (int level = 0; level < 6; ++level)
        if (dlg.DebugAction(level)->isChecked())
            marked.push_back(level);
    return marked;
}

// Matches items anywhere in the tree by exact text, then keeps the first whose parent's text
// equals parent. A top-level item matches an empty parent. This is needed because "Setup" sits
// under both User Identification and MDM Integration. Returns nullptr when nothing matches.
QTreeWidgetItem* FindItem(QTreeWidget* tree, const QString& parent, const QString& text)
{
    for (QTreeWidgetItem* item : tree->findItems(text, Qt::MatchExactly | Qt::MatchRecursive))
        if ((item->parent() ? item->parent()->text(0) : QString()) == parent)
            return item;
    return nullptr;
}

}  // namespace

class MainDialogTest : public QObject {
    Q_OBJECT
private slots:
    void debugLevelFromRegistry_data();
    void debugLevelFromRegistry();
    void debugMenuAndDumpWriteTheLogKey();
    void treeShowsThePageOfTheSelectedItem();
    void everyWayOfClosingAsksAboutUncommittedChanges_data();
    void everyWayOfClosingAsksAboutUncommittedChanges();
    void helpContentsOpensTheHelpFile();
};

void MainDialogTest::debugLevelFromRegistry_data()
{
    QTest::addColumn<int>("store");  // -2 no Log key, -1 no value, 100 a text value, else DWORD
    QTest::addColumn<int>("shown");
    QTest::addColumn<QList<int>>("marked");
    // The first three rows show and mark 3. This covers a missing key, a missing value, and a
    // value stored as the string "5", so a text value is not read as a number.
    QTest::newRow("no Log key") << -2 << 3 << QList<int>{3};
    QTest::newRow("no value") << -1 << 3 << QList<int>{3};
    QTest::newRow("text value") << 100 << 3 << QList<int>{3};
    QTest::newRow("5") << 5 << 5 << QList<int>{5};
    QTest::newRow("0") << 0 << 0 << QList<int>{0};
    // A DWORD outside 0 to 5 is still reported by DebugLevel, but no menu action gets checked.
    QTest::newRow("7 marks nothing") << 7 << 7 << QList<int>{};
}

void MainDialogTest::debugLevelFromRegistry()
{
    QFETCH(int, store);
    QFETCH(int, shown);
    QFETCH(QList<int>, marked);
    TestInstallDir dir;
    // The -2 row creates no key, so the last check can prove the console did not create it either.
    if (store != -2) {
        dir.CreateLogKey();
        std::unique_ptr<kestrin::RegKey> key;
        // The test requires Open to return 0 before writing. The value is written before
        // OnInitDialog, which is where the dialog reads it.
        QCOMPARE(kestrin::RegKey::Open(KA_LOG_KEY_PATH, key), 0u);
        if (store == 100)
            key->SetString("DebugLevel", "5");
        else if (store >= 0)
            key->SetDword("DebugLevel", static_cast<uint32_t>(store));
    }
    ScriptedUi ui;
    FakeServiceControl services;
    CKaControllerDlg dlg(&services, false);
    dlg.OnInitDialog();
    QCOMPARE(dlg.DebugLevel(), static_cast<uint32_t>(shown));
    QCOMPARE(MarkedLevels(dlg), marked);
    // The console never creates the key.
    QCOMPARE(kestrin::RegKeyExists(KA_LOG_KEY_PATH), store != -2);
}

void MainDialogTest::debugMenuAndDumpWriteTheLogKey()
{
    {
        // Without the Log key a choice changes nothing.
        TestInstallDir dir;
        ScriptedUi ui;
        FakeServiceControl services;
        CKaControllerDlg dlg(&services, false);
        dlg.OnInitDialog();
        // With no Log key, the choice leaves the mark and the level at the default 3 and writes
        // nothing.
        dlg.DebugAction(5)->trigger();
        QCOMPARE(MarkedLevels(dlg), QList<int>{3});
        QCOMPARE(dlg.DebugLevel(), 3u);
        QVERIFY(!kestrin::RegKeyExists(KA_LOG_KEY_PATH));
    }
    TestInstallDir dir;
    dir.CreateLogKey();
    ScriptedUi ui;
    FakeServiceControl services;
    CKaControllerDlg dlg(&services, false);
    dlg.OnInitDialog();
    // The key is opened once and queried after each trigger. The sentinel 99 shows that QueryDword
    // really filled in the stored value.
    std::unique_ptr<kestrin::RegKey> key;
    QCOMPARE(kestrin::RegKey::Open(KA_LOG_KEY_PATH, key), 0u);
    // The order 5, 0, 2 moves the level both up and down and includes 0. Each choice must leave
    // only its own action checked.
    for (int level : {5, 0, 2}) {
        dlg.DebugAction(level)->trigger();
        uint32_t stored = 99;
        QCOMPARE(key->QueryDword("DebugLevel", stored), 0u);
        QCOMPARE(stored, static_cast<uint32_t>(level));
        QCOMPARE(MarkedLevels(dlg), QList<int>{level});
    }
    // Choosing the marked item again keeps it marked.
    dlg.DebugAction(2)->trigger();
    QCOMPARE(MarkedLevels(dlg), QList<int>{2});
    // The agent's level reported on its link goes the same way.
    dlg.SetDebugLevel(4);
    QCOMPARE(MarkedLevels(dlg), QList<int>{4});

    // Dump Data writes DumpData=1 to the same key. The check on ui.shown proves it raises no
    // message box.
    dlg.DumpDataAction()->trigger();
    uint32_t dump = 0;
    QCOMPARE(key->QueryDword("DumpData", dump), 0u);
    QCOMPARE(dump, 1u);
    QVERIFY(ui.shown.empty());
}

void MainDialogTest::treeShowsThePageOfTheSelectedItem()
{
    TestInstallDir dir;
    ScriptedUi ui;
    FakeServiceControl services;
    CKaControllerDlg dlg(&services, false);
    dlg.OnInitDialog();
    QTreeWidget* tree = dlg.Tree();
    // There are five root items, each already expanded, in a fixed order. Before any selection the
    // dialog shows page 0.
    QCOMPARE(tree->topLevelItemCount(), 5);
    QStringList roots;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        roots << tree->topLevelItem(i)->text(0);
        QVERIFY(tree->topLevelItem(i)->isExpanded());
    }
    QCOMPARE(roots, (QStringList{"User Identification", "VM Information Sources", "Monitoring",
                                 "Server Certificate", "MDM Integration"}));
    QCOMPARE(dlg.CurrentPage(), 0);

    struct Case {
        const char* parent;
        const char* text;
        int page;
    };
    // Each case selects an item and expects the page index it maps to. The two "Setup" items reach
    // different pages (8 and 1), and root items such as Monitoring have pages of their own.
    for (const Case& c : {Case{"MDM Integration", "Setup", 8}, Case{"User Identification", "Setup", 1},
                          Case{"", "VM Information Sources", 5}, Case{"Monitoring", "Logs", 4},
                          Case{"MDM Integration", "Mobile Devices", 9}, Case{"", "Monitoring", 3}}) {
        QTreeWidgetItem* item = FindItem(tree, c.parent, c.text);
        QVERIFY2(item, c.text);
        tree->setCurrentItem(item);
        QCOMPARE(dlg.CurrentPage(), c.page);
        QVERIFY(dlg.Page(c.page)->isVisibleTo(&dlg));
    }
    // Indexes outside the page range return 0 and do not change the current page. It stays 3, from
    // the last case (Monitoring).
    QCOMPARE(dlg.ShowPage(10), 0);
    QCOMPARE(dlg.ShowPage(-1), 0);
    QCOMPARE(dlg.CurrentPage(), 3);
}

void MainDialogTest::everyWayOfClosingAsksAboutUncommittedChanges_data()
{
    QTest::addColumn<QString>("way");
    QTest::addColumn<bool>("changed");
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("closed");
    // Four ways of closing times three outcomes gives twelve rows. A 0 answer means no scripted
    // answer is queued.
    for (const char* way : {"Exit button", "Exit menu", "Escape", "close box"}) {
        QTest::addRow("%s, nothing changed", way) << way << false << 0 << false << true;
        QTest::addRow("%s, changed, Cancel", way)
            << way << true << int(IConsoleUi::ANSWER_CANCEL) << true << false;
        QTest::addRow("%s, changed, OK", way)
            << way << true << int(IConsoleUi::ANSWER_OK) << true << true;
    }
}

void MainDialogTest::everyWayOfClosingAsksAboutUncommittedChanges()
{
    QFETCH(QString, way);
    QFETCH(bool, changed);
    QFETCH(int, answer);
    QFETCH(bool, asked);
    QFETCH(bool, closed);
    TestInstallDir dir;
    ScriptedUi ui;
    FakeServiceControl services;
    CKaControllerDlg dlg(&services, false);
    dlg.OnInitDialog();
    dlg.show();
    // The test waits until the window is exposed, so isVisible and the key clicks act on a window
    // that is really shown.
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    if (changed)
        dlg.OnSettingsChanged();
    if (answer)
        ui.answers.push_back(static_cast<IConsoleUi::Answer>(answer));

    if (way == "Exit button")
        QTest::mouseClick(dlg.ExitButton(), Qt::LeftButton);
    else if (way == "Exit menu")
        dlg.OnBnClickedExit();
    else if (way == "Escape")
        QTest::keyClick(&dlg, Qt::Key_Escape);
    else
        dlg.close();

    // A question is shown exactly when something changed, and only once.
    QCOMPARE(!ui.shown.empty(), asked);
    if (asked) {
        QCOMPARE(ui.shown.size(), size_t{1});
        // The text is compared byte for byte, including the \r\n between the two sentences.
        QCOMPARE(ui.shown[0].text, std::string("The changed configuration has not been commited.\r\n"
                                               "Do you want to continue without saving?"));
        QCOMPARE(ui.shown[0].caption, std::string("Kestrin Agent"));
        QCOMPARE(ui.shown[0].buttons, IConsoleUi::OK_CANCEL);
    }
    // Closing is judged by visibility. After Cancel the dialog must still be shown.
    QCOMPARE(!dlg.isVisible(), closed);
    // Enter closes nothing.
    if (!closed) {
        // Return must not act as a default button that closes the dialog.
        QTest::keyClick(&dlg, Qt::Key_Return);
        QVERIFY(dlg.isVisible());
    }
}

void MainDialogTest::helpContentsOpensTheHelpFile()
{
    TestInstallDir dir;
    ScriptedUi ui;
    FakeServiceControl services;
    CKaControllerDlg dlg(&services, false);
    dlg.OnInitDialog();
    dlg.OnHelpContents();
    // The help file is opened through the UI's open call, with the path built inside the install
    // directory.
    QCOMPARE(ui.opened, std::vector<std::string>{dir.File("Kestrin_Agent_Help.chm")});
}

KA_CONSOLE_TEST_MAIN(MainDialogTest)
#include "main_dialog_test.moc"
