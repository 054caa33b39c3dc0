// The pages the agent's link feeds: the status page, the monitoring page with its mapping
// table and the log page, alone and against the real KaService program (mappings made through
// the XML API, a deletion from the console, server and XML API connection statuses, log
// batches); and how every list and summary of the console shows texts too long for it.
#include "KaController/ConsoleUi.h"
#include "KaController/KaControllerDlg.h"
#include "KaController/Links/SslLink.h"
#include "KaController/Pages/KaCertificatesDlg.h"
#include "KaController/Pages/KaDiscoveryDlg.h"
#include "KaController/Pages/KaLivePages.h"
#include "KaController/Pages/KaMdmDlg.h"
#include "KaController/Pages/KaSetupDlg.h"
#include "KaController/Pages/KaVMMonitorDlg.h"
#include "KaController/Pages/ServerAddDlg.h"
#include "KaController/Pages/SetupEditDlg.h"
#include "common/config/ConfigServer.h"
#include "common/config/ConfigServerCert.h"
#include "common/platform/EventLog.h"
#include "common/platform/LastError.h"
#include "tests/KaController/support/ConsoleTestHost.h"
#include "tests/KaService/support/AgentProcess.h"

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTreeWidget>

#include <QPaintEngine>

#include <arpa/inet.h>
#include <climits>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using kestrin::test::AgentProcess;

namespace {

using Texts = std::vector<std::string>;
constexpr int kWaitMs = 30000;

// An ip_users body with `adds` and `dels` (address, user) entries, as the agent writes it.
QByteArray Update(const std::vector<std::pair<std::string, std::string>>& adds,
                  const std::vector<std::string>& dels = {})
{
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ip_users>\n";
    if (!adds.empty()) {
        text += "\t<add_list>\n";
        for (const auto& [ip, user] : adds)
            text += "\t\t<entry>\n\t\t\t<ip>" + ip + "</ip>\n\t\t\t<user>" + user +
                    "</user>\n\t\t\t<timestamp>1</timestamp>\n\t\t</entry>\n";
        text += "\t</add_list>\n";
    }
    if (!dels.empty()) {
        text += "\t<del_list>\n";
        for (const std::string& ip : dels)
            text += "\t\t<entry>\n\t\t\t<ip>" + ip + "</ip>\n\t\t\t<user>x</user>\n\t\t</entry>\n";
        text += "\t</del_list>\n";
    }
    text += "</ip_users>";
    text += '\0';
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

std::vector<std::pair<std::string, std::string>> Mappings(int n, const std::string& userPrefix = "corp\\u")
{
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 0; i < n; ++i)
        out.emplace_back("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                             std::to_string(i % 256),
                         userPrefix + std::to_string(i));
    return out;
}

QString Cell(const CKaMonitorDlg& page, int row, int column)
{
    return page.Model()->index(row, column).data().toString();
}

bool Ticked(const CKaMonitorDlg& page, int row)
{
    return page.Model()->index(row, 0).data(Qt::CheckStateRole).toInt() == Qt::Checked;
}

void Tick(CKaMonitorDlg& page, int row)
{
    page.Model()->setData(page.Model()->index(row, 0), Qt::Checked, Qt::CheckStateRole);
}

using Console = TestConsole;

// A monitored server of the setup's server list, as the status page names its type from it.
void AddServer(Console& c, int type, const std::string& address, const std::string& name = "")
{
    auto* server = kestrin::CConfigServer::CreateInstance();
    server->m_nType = type;
    server->m_strAddress = address;
    if (!name.empty())
        server->m_strName = name;
    c.dlg.DiscoveryPage()->m_serverList.emplace_back(server);
}

QStringList Row(const QTreeWidget* list, int row)
{
    QStringList texts;
    for (int c = 0; c < list->columnCount(); ++c)
        texts << list->topLevelItem(row)->text(c);
    return texts;
}

// Why a list cuts a text of its rows or its header, or pushes a column out of sight; empty when
// every text shows whole.
QString CutText(const QTreeWidget* list)
{
    const QHeaderView* header = list->header();
    const int margin = 2 * (list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list) + 1);
    const int last = header->count() - 1;
    if (header->sectionViewportPosition(last) + header->sectionSize(last) > list->viewport()->width())
        return QStringLiteral("the last column ends beyond the list");
    for (int column = 0; column <= last; ++column) {
        QStringList texts{list->headerItem()->text(column)};
        for (int row = 0; row < list->topLevelItemCount(); ++row)
            texts << list->topLevelItem(row)->text(column);
        for (const QString& text : texts)
            if (list->fontMetrics().horizontalAdvance(text) + margin > header->sectionSize(column))
                return QStringLiteral("\"%1\" is cut to %2 pixels").arg(text).arg(header->sectionSize(column));
    }
    return QString();
}

// The texts a widget draws, as its painter hands them to the paint engine: what a person sees,
// a text cut to its column included.
class DrawnTexts : public QPaintDevice {
public:
    explicit DrawnTexts(QWidget* widget) : m_widget(widget) { widget->render(this); }
    const QStringList& Texts() const { return m_engine.texts; }
    QPaintEngine* paintEngine() const override { return &m_engine; }

protected:
    int metric(PaintDeviceMetric metric) const override
    {
        switch (metric) {
        case PdmWidth: return m_widget->width();
        case PdmHeight: return m_widget->height();
        case PdmWidthMM: return m_widget->widthMM();
        case PdmHeightMM: return m_widget->heightMM();
        case PdmDpiX: case PdmPhysicalDpiX: return m_widget->logicalDpiX();
        case PdmDpiY: case PdmPhysicalDpiY: return m_widget->logicalDpiY();
        case PdmDepth: return 32;
        case PdmNumColors: return INT_MAX;
        case PdmDevicePixelRatio: return 1;
        case PdmDevicePixelRatioScaled: return static_cast<int>(devicePixelRatioFScale());
        default: return 0;
        }
    }

private:
    class Engine : public QPaintEngine {
    public:
        Engine() : QPaintEngine(AllFeatures) {}
        bool begin(QPaintDevice*) override { return true; }
        bool end() override { return true; }
        void updateState(const QPaintEngineState&) override {}
        void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
        void drawPath(const QPainterPath&) override {}
        void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
        void drawTextItem(const QPointF&, const QTextItem& item) override { texts << item.text(); }
        Type type() const override { return User; }
        QStringList texts;
    };
    QWidget* m_widget;
    mutable Engine m_engine;
};

// The header whose sections are a list's columns: a tree view's or a table view's.
const QHeaderView* Columns(const QAbstractItemView* list)
{
    if (const auto* tree = qobject_cast<const QTreeView*>(list))
        return tree->header();
    return qobject_cast<const QTableView*>(list)->horizontalHeader();
}

// The room a cell's margins take from its column.
int CellMargins(const QAbstractItemView* list)
{
    return 2 * (list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list) + 1);
}

// Why a cell does not show its text as it should: whole when it fits its column, else cut with
// "…" on one line (what is drawn is as much of the text's beginning as the column holds, and the
// ellipsis; a wrapped text shows only its first words), and whole as its tool tip either way;
// empty when it does.
QString ShownWrongly(const QAbstractItemView* list, const DrawnTexts& drawn, const QModelIndex& cell)
{
    const QString text = cell.data().toString();
    const QString tip = cell.data(Qt::ToolTipRole).toString();
    if (tip != text)
        return QStringLiteral("the tool tip of \"%1\" is \"%2\"").arg(text, tip);
    const QFontMetrics metrics = list->fontMetrics();
    const int width = Columns(list)->sectionSize(cell.column());
    if (metrics.horizontalAdvance(text) + CellMargins(list) <= width)
        return drawn.Texts().contains(text) ? QString() : QStringLiteral("\"%1\" is not drawn whole").arg(text);
    QString shorter;  // a cut of the text that leaves room unused
    for (const QString& d : drawn.Texts()) {
        if (d.size() < 2 || !d.endsWith(QChar(0x2026)) || !text.startsWith(d.chopped(1)))
            continue;
        if (metrics.horizontalAdvance(d) + metrics.horizontalAdvance(QLatin1Char('W')) + CellMargins(list) + 2 >= width)
            return QString();
        shorter = d;
    }
    if (!shorter.isEmpty())
        return QStringLiteral("\"%1\" is drawn as \"%2\", short of its %3 pixels: not on one line")
            .arg(text, shorter)
            .arg(width);
    return QStringLiteral("\"%1\" is not cut with \"…\"; drawn: %2").arg(text, drawn.Texts().join(" | "));
}

QString ShownWrongly(const QTreeWidget* list, const DrawnTexts& drawn, int row, int column)
{
    return ShownWrongly(list, drawn, list->model()->index(row, column));
}

// The longest text one of the agent's error-text tables gives for any number it knows.
QString LongestText(std::string (*text)(uint32_t))
{
    std::string longest;
    for (uint32_t number = 0; number < 20000; ++number) {
        const std::string t = text(number);
        if (t.rfind("Unknown error", 0) != 0 && t.size() > longest.size())
            longest = t;
    }
    return QString::fromStdString(longest);
}

}  // namespace

class LivePagesTest : public QObject {
    Q_OBJECT
private slots:
    void pagingAndCounts();
    void updatesReplaceAndRemove();
    void searchKeepsAThousandAndReRunsQuietly();
    void tickingAndDeleteWithoutALink();
    void enterSearchesFromAnyControl();
    void deviceStatuses();
    void serverStatuses();
    void agentState();
    void logBatches();
    void clearLivePagesEmptiesThem();
    void everyColumnShowsAtTheDefaultSize();
    void statusPageFitsTheAgentsLongestTexts();
    void longestNamesAreCutAndTheStatusStaysInView();
    void everyListAndSummaryShowsItsTextsOnOneLine();
    void againstTheAgent();
};

void LivePagesTest::pagingAndCounts()
{
    Console c;
    CKaMonitorDlg& page = *c.dlg.MonitorPage();
    QCOMPARE(page.PageText(), QString("Page: 1/1"));
    QCOMPARE(page.TotalText(), QString("Total Count: 0"));
    QVERIFY(!page.SearchButton()->isEnabled());

    page.OnUserIpMsg(Update(Mappings(100)));
    QCOMPARE(page.PageText(), QString("Page: 1/1"));
    page.OnBnClickedNextPage();
    QCOMPARE(page.PageText(), QString("Page: 1/1"));
    QVERIFY(page.SearchButton()->isEnabled());

    page.OnUserIpMsg(Update(Mappings(250)));
    QCOMPARE(page.TotalText(), QString("Total Count: 250"));
    QCOMPARE(page.PageText(), QString("Page: 1/3"));
    page.OnBnClickedLastPage();
    QCOMPARE(page.PageText(), QString("Page: 3/3"));
    QCOMPARE(Cell(page, 49, 1), QString("10.0.0.249"));
    QCOMPARE(Cell(page, 50, 1), QString());
    QVERIFY(!(page.Model()->flags(page.Model()->index(50, 0)) & Qt::ItemIsUserCheckable));
    page.OnBnClickedNextPage();
    QCOMPARE(page.PageText(), QString("Page: 3/3"));
    page.OnBnClickedPrevPage();
    QCOMPARE(page.PageText(), QString("Page: 2/3"));
    QCOMPARE(Cell(page, 0, 2), QString("corp\\u100"));
    page.OnBnClickedFirstPage();
    page.OnBnClickedPrevPage();
    QCOMPARE(page.PageText(), QString("Page: 1/3"));
    QCOMPARE(page.Model()->rowCount(), 100);
}

void LivePagesTest::updatesReplaceAndRemove()
{
    Console c;
    CKaMonitorDlg& page = *c.dlg.MonitorPage();
    page.OnUserIpMsg(Update({{"10.0.0.1", "corp\\a"}, {"10.0.0.2", "corp\\b"}, {"10.0.0.3", "corp\\c"},
                             {"10.0.0.4", "WS01$"}, {"10.0.0.5", "ws02$@corp.example"}}));
    QCOMPARE(page.TotalText(), QString("Total Count: 3"));  // computer accounts are never added
    Tick(page, 0);
    // The user of a listed address is replaced; its tick stays.
    page.OnUserIpMsg(Update({{"10.0.0.1", "corp\\z"}}));
    QCOMPARE(Cell(page, 0, 2), QString("corp\\z"));
    QVERIFY(Ticked(page, 0));
    // The agent's own form: primary_user_name wins over user.
    page.OnUserIpMsg("<ip_users><add_list><entry><ip>10.0.0.2</ip><user>CORP\\bob</user>"
                     "<primary_user_name>bob@corp.example</primary_user_name></entry></add_list></ip_users>");
    QCOMPARE(Cell(page, 1, 2), QString("bob@corp.example"));
    // Deleting the first of three moves the third into the first row.
    page.OnUserIpMsg(Update({}, {"10.0.0.1", "10.9.9.9"}));
    QCOMPARE(page.TotalText(), QString("Total Count: 2"));
    QCOMPARE(Cell(page, 0, 1), QString("10.0.0.3"));
    QCOMPARE(Cell(page, 1, 1), QString("10.0.0.2"));
    QVERIFY(page.Table().Find("10.0.0.3") == &page.Table().At(0));
    // Bodies that do not parse or lack ip_users change nothing.
    page.OnUserIpMsg("<ip_users><add_list>");
    page.OnUserIpMsg("<other/>");
    QCOMPARE(page.Table().Size(), size_t{2});
}

void LivePagesTest::searchKeepsAThousandAndReRunsQuietly()
{
    Console c;
    CKaMonitorDlg& page = *c.dlg.MonitorPage();
    auto rows = Mappings(1500, "corp\\match");
    auto others = Mappings(300, "corp\\other");
    for (auto& [ip, user] : others)
        ip = "172.16" + ip.substr(ip.find('.', 3));
    page.OnUserIpMsg(Update(rows));
    page.OnUserIpMsg(Update(others));
    page.SearchEdit()->setText("match");
    page.OnBnClickedSearch();
    QCOMPARE(ShownTexts(c.ui), Texts{"Warning: Displaying first 1000 matches only"});
    QCOMPARE(page.SearchResult().size(), size_t{1000});
    QCOMPARE(page.PageText(), QString("Page: 1/10"));

    // A deletion while searching runs the search again, without the warning.
    page.OnUserIpMsg(Update({}, {rows[0].first}));
    QCOMPARE(c.ui.shown.size(), size_t{1});
    QCOMPARE(page.SearchResult().size(), size_t{1000});
    QCOMPARE(page.SearchResult()[0].ip, rows[1].first);

    // Case matters; an empty text clears.
    page.SearchEdit()->setText("MATCH");
    page.OnBnClickedSearch();
    QVERIFY(page.SearchResult().empty());
    QCOMPARE(page.PageText(), QString("Page: 1/1"));
    page.SearchEdit()->setText("172.16.1.");
    page.OnBnClickedSearch();
    QCOMPARE(page.SearchResult().size(), size_t{44});  // 172.16.1.0 - .43 of the 300
    page.SearchEdit()->clear();
    page.OnBnClickedSearch();
    QVERIFY(!page.Model()->SearchMode());
    QCOMPARE(page.PageText(), QString("Page: 1/18"));
}

void LivePagesTest::tickingAndDeleteWithoutALink()
{
    Console c;
    CKaMonitorDlg& page = *c.dlg.MonitorPage();
    page.OnUserIpMsg(Update(Mappings(5)));
    page.SearchEdit()->setText("10.0.0.3");
    page.OnBnClickedSearch();
    Tick(page, 0);  // in search mode the table's record is ticked too
    QVERIFY(page.Table().Find("10.0.0.3")->checked);
    page.OnBnClickedClear();
    QVERIFY(Ticked(page, 3));
    QCOMPARE(page.Table().Checked(), (LinkUserIpList{{"10.0.0.3", "corp\\u3"}}));
    // Without a connection the deletion is reported, not silently dropped.
    page.OnBnClickedDelete();
    QCOMPARE(ShownTexts(c.ui), Texts{"The deletion of 1 mapping could not be sent to the agent."});
}

void LivePagesTest::enterSearchesFromAnyControl()
{
    Console c;
    CKaMonitorDlg& page = *c.dlg.MonitorPage();
    c.dlg.ShowPage(3);
    c.dlg.show();
    // Shortcuts answer in the active window only, as the administrator's window is when a key
    // is pressed; a display without a window manager activates nothing by itself.
    c.dlg.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&c.dlg));
    page.OnUserIpMsg(Update(Mappings(20)));
    page.SearchEdit()->setText("u1");
    page.View()->setFocus();
    QTest::keyClick(page.View(), Qt::Key_Return);
    QVERIFY(page.Model()->SearchMode());
    QCOMPARE(page.SearchResult().size(), size_t{11});  // u1, u10 - u19
}

void LivePagesTest::deviceStatuses()
{
    Console c;
    CKaStatusDlg& page = *c.dlg.StatusPage();
    QTreeWidget* list = page.Devices();
    page.OnDeviceStatusMsg("10.1.1.1 : 40001", "Disconnected");
    QCOMPARE(list->topLevelItemCount(), 1);
    page.OnDeviceStatusMsg("10.1.1.1 : 40001", "Connected");
    QCOMPARE(Row(list, 0), (QStringList{"10.1.1.1 : 40001", "Connected"}));
    page.OnDeviceStatusMsg("10.1.1.1 : 40001", "Disconnected");
    QCOMPARE(list->topLevelItemCount(), 0);

    // The console's own connection goes to the status line; an address that only contains
    // 127.0.0.1 is a device of its own.
    page.OnDeviceStatusMsg("127.0.0.1", "Connecting...");
    page.OnDeviceStatusMsg("127.0.0.1 : 5007", "Connected");
    page.OnDeviceStatusMsg("127.0.0.10 : 40002", "Connected");
    page.OnDeviceStatusMsg("10.127.0.0.1", "Connected");
    QTRY_COMPARE(c.dlg.StatusText(), QString("Connected"));
    QCOMPARE(list->topLevelItemCount(), 2);
    QCOMPARE(list->topLevelItem(0)->text(0), QString("127.0.0.10 : 40002"));
}

void LivePagesTest::serverStatuses()
{
    Console c;
    AddServer(c, kestrin::SERVER_TYPE_SYSLOG, "10.1.1.5");
    AddServer(c, kestrin::SERVER_TYPE_ACTIVE_DIRECTORY, "10.1.1.6");
    CKaStatusDlg& page = *c.dlg.StatusPage();
    page.OnServerStatusMsg("10.1.1.5 : 514", "Connected");
    page.OnServerStatusMsg("dc1.corp.example (10.1.1.6)", "Connected");
    page.OnServerStatusMsg("127.0.0.1 : 40100", "Connected (XML API)");
    page.OnServerStatusMsg("10.9.9.9 : 514", "Connected");
    page.OnServerStatusMsg("nameonly", "Connected");
    QTreeWidget* list = page.Servers();
    QCOMPARE(Row(list, 0), (QStringList{"10.1.1.5 : 514", "Syslog Sender", "Connected"}));
    QCOMPARE(Row(list, 1), (QStringList{"dc1.corp.example (10.1.1.6)", "Microsoft Active Directory", "Connected"}));
    QCOMPARE(Row(list, 2), (QStringList{"127.0.0.1 : 40100", "XML API", "Connected (XML API)"}));
    QCOMPARE(list->topLevelItem(3)->text(1), QString("Unknown"));
    QCOMPARE(list->topLevelItem(4)->text(1), QString("Unknown"));
    // A second status changes only the status; a disconnected server stays listed.
    page.OnServerStatusMsg("127.0.0.1 : 40100", "Disconnected");
    QCOMPARE(Row(list, 2), (QStringList{"127.0.0.1 : 40100", "XML API", "Disconnected"}));
    QCOMPARE(list->topLevelItemCount(), 5);
}

void LivePagesTest::agentState()
{
    Console c;
    CKaStatusDlg& page = *c.dlg.StatusPage();
    QCOMPARE(page.StateText(), QString("Agent is stopped"));
    page.OnAgentStateMsg(4);
    QCOMPARE(page.StateText(), QString("Agent is running"));
    // Pending states read as what they are, not as unknown.
    page.OnAgentStateMsg(2);
    QCOMPARE(page.StateText(), QString("Agent is starting"));
    page.OnAgentStateMsg(3);
    QCOMPARE(page.StateText(), QString("Agent is stopping"));
    page.OnAgentStateMsg(7);
    QCOMPARE(page.StateText(), QString("Agent status is unknown"));
    page.OnAgentStateMsg(1);
    QCOMPARE(page.StateText(), QString("Agent is stopped"));

    // Stop asks first; Cancel stops nothing.
    c.services.services["KestrinService"].state = kestrin::SERVICE_RUNNING;
    c.ui.answers.push_back(IConsoleUi::ANSWER_CANCEL);
    page.OnBnClickedStop();
    QCOMPARE(ShownTexts(c.ui), Texts{"Do you want to stop service?"});
    QVERIFY(c.services.calls.empty());
    page.OnBnClickedStop();
    QCOMPARE(c.services.calls, Texts{"stop KestrinService"});
}

void LivePagesTest::logBatches()
{
    Console c;
    CKaLogDlg& page = *c.dlg.LogPage();
    QTreeWidget* list = page.List();
    page.OnDebugLogMsg("12/14/26 17:00:01:123 [ Info  101]: Service started.\r\n"
                       "no brackets here\r\n\r\n"
                       "12/14/26 17:00:02:000 [Error  202]: Device 10.1.1.1 failed\r\n"
                       "12/14/26 17:00:03:000 [Debug  303]: Info about 10.1.1.1");
    QCOMPARE(list->topLevelItemCount(), 4);
    QCOMPARE(Row(list, 0), (QStringList{"12/14/26 17:00:01:123", "Info", "Service started."}));
    QCOMPARE(Row(list, 1), (QStringList{"", "", "no brackets here"}));
    QCOMPARE(Row(list, 2), (QStringList{"12/14/26 17:00:02:000", "Error", "Device 10.1.1.1 failed"}));

    // Search selects the rows whose time or message holds the text, never by the level.
    page.SearchEdit()->setText("10.1.1.1");
    page.OnBnClickedSearch();
    QCOMPARE(list->selectedItems().size(), 2);
    QCOMPARE(list->currentItem(), list->topLevelItem(3));
    page.SearchEdit()->setText("Info");
    page.OnBnClickedSearch();
    QCOMPARE(list->selectedItems().size(), 1);  // "Info about", not the level "Info"
    page.SearchEdit()->setText("17:00:0");
    page.OnBnClickedSearch();
    QCOMPARE(list->selectedItems().size(), 3);

    // A line longer than the list is cut with "…" and can be read whole as its tool tip.
    const QString message = "Session query of dc-primary-site-a.emea.subsidiary.corp.example.com failed: " +
                            LongestText(&kestrin::FormatErrorMessage) + " " + QString(300, 'x');
    page.OnDebugLogMsg("12/14/26 17:00:04:000 [ Warn  404]: " + message.toUtf8() + "\r\n");
    QCOMPARE(list->topLevelItem(4)->text(2), message);
    c.dlg.show();
    c.dlg.ShowPage(4);
    QApplication::processEvents();
    QCOMPARE(list->horizontalScrollBar()->maximum(), 0);
    {
        const DrawnTexts drawn(list->viewport());
        for (int column = 0; column < 3; ++column)
            QVERIFY2(ShownWrongly(list, drawn, 4, column).isEmpty(), qPrintable(ShownWrongly(list, drawn, 4, column)));
        QVERIFY(!drawn.Texts().contains(message));
    }

    // The 5000th row empties the list; the next line is the first row.
    QByteArray many;
    for (int i = 5; i < 5000; ++i)
        many += "line " + QByteArray::number(i) + "\n";
    page.OnDebugLogMsg(many);
    QCOMPARE(list->topLevelItemCount(), 0);
    page.OnDebugLogMsg("after\n");
    QCOMPARE(list->topLevelItem(0)->text(2), QString("after"));
}

void LivePagesTest::clearLivePagesEmptiesThem()
{
    Console c;
    c.dlg.MonitorPage()->OnUserIpMsg(Update(Mappings(250)));
    c.dlg.MonitorPage()->SearchEdit()->setText("u1");
    c.dlg.MonitorPage()->OnBnClickedSearch();
    c.dlg.StatusPage()->OnDeviceStatusMsg("10.1.1.1 : 1", "Connected");
    c.dlg.StatusPage()->OnServerStatusMsg("10.1.1.5 : 514", "Connected");
    c.dlg.LogPage()->OnDebugLogMsg("a line\n");
    c.dlg.LogPage()->SearchEdit()->setText("a");
    c.dlg.ClearLivePages();
    CKaMonitorDlg& m = *c.dlg.MonitorPage();
    QCOMPARE(m.Table().Size(), size_t{0});
    QVERIFY(m.SearchResult().empty() && !m.Model()->SearchMode());
    QVERIFY(m.SearchEdit()->text().isEmpty());
    QCOMPARE(m.PageText(), QString("Page: 1/1"));
    QCOMPARE(m.TotalText(), QString("Total Count: 0"));
    QCOMPARE(c.dlg.StatusPage()->Devices()->topLevelItemCount(), 0);
    QCOMPARE(c.dlg.StatusPage()->Servers()->topLevelItemCount(), 0);
    QCOMPARE(c.dlg.LogPage()->List()->topLevelItemCount(), 0);
    QVERIFY(c.dlg.LogPage()->SearchEdit()->text().isEmpty());
}

void LivePagesTest::everyColumnShowsAtTheDefaultSize()
{
    Console c;
    for (const auto& [type, address] : std::vector<std::pair<int, std::string>>{
             {kestrin::SERVER_TYPE_ACTIVE_DIRECTORY, "10.20.0.10"}, {kestrin::SERVER_TYPE_EDIRECTORY, "10.20.0.30"}})
        AddServer(c, type, address, address);
    CKaVMMonitorDlg* vm = c.dlg.VMPage();
    for (const auto& [name, host, port, type] : std::vector<std::tuple<std::string, std::string, std::string, int>>{
             {"esx-rack1", "10.30.0.11", "443", 1},
             {"vcenter-hq", "vcenter.corp.example.com", "443", 2},
             {"esx-lab", "10.30.0.12", "", 1}}) {
        auto* source = kestrin::CConfigVMSource::CreateInstance();
        source->m_strName = name;
        source->m_strAddress = host;
        source->m_strPort = port;
        source->m_nType = type;
        vm->m_sourceList.emplace_back(source);
    }
    vm->RefreshRows();
    vm->OnSourceStatusMsg("esx-rack1", "Connected");
    vm->OnSourceStatusMsg("vcenter-hq", "Disconnected");
    // An empty port shows the address alone.
    QCOMPARE(vm->SourceList()->Text(2, 3), QString("10.30.0.12"));
    QCOMPARE(vm->SourceList()->Text(0, 3), QString("10.30.0.11/443"));

    CKaStatusDlg* status = c.dlg.StatusPage();
    status->OnDeviceStatusMsg("10.20.1.1 : 41822", "Connected");
    status->OnServerStatusMsg("10.20.0.10 : 445", "Session Error (Access is denied.)");
    status->OnServerStatusMsg("edir1 (10.20.0.30)", "Connecting (Can't contact LDAP server)");
    status->OnServerStatusMsg("127.0.0.1 : 40112", "Connected (XML API)");

    CKaMdmDlg* mdm = c.dlg.MdmPage();
    mdm->OnMdmServerStatusMsg("airwatch.corp.example.com", "Connected");
    mdm->OnGatewayStatusMsg("10.40.1.1 : 51022", "Connected");

    // Every text shows whole, and the columns fit the list: no horizontal scroll range, not even
    // of a few pixels.
    c.dlg.show();
    for (int page : {0, 5, 7}) {
        c.dlg.ShowPage(page);
        QApplication::processEvents();
        for (const QTreeWidget* list : {static_cast<QTreeWidget*>(vm->SourceList()), status->Devices(),
                                        status->Servers(), mdm->Servers(), mdm->Gateways()})
            if (list->isVisible()) {
                QCOMPARE(list->horizontalScrollBar()->maximum(), 0);
                if (list != status->Servers()) {
                    QVERIFY2(CutText(list).isEmpty(), qPrintable(CutText(list)));
                    continue;
                }
                // The Type column is capped at 150 pixels: a longer type is cut with "…".
                const DrawnTexts drawn(list->viewport());
                for (int row = 0; row < list->topLevelItemCount(); ++row)
                    for (int column = 0; column < list->columnCount(); ++column)
                        QVERIFY2(ShownWrongly(list, drawn, row, column).isEmpty(),
                                 qPrintable(ShownWrongly(list, drawn, row, column)));
            }
    }
    // A VM source's status that does not fit is cut with "…" as on the status pages; the list
    // does not scroll sideways for it.
    c.dlg.ShowPage(5);
    const QString error = "Disconnected (Cannot complete login due to an incorrect user name or password)";
    vm->OnSourceStatusMsg("vcenter-hq", error);
    QApplication::processEvents();
    const CCheckList* list = vm->SourceList();
    QCOMPARE(list->horizontalScrollBar()->maximum(), 0);
    QVERIFY(list->header()->sectionSize(5) < list->fontMetrics().horizontalAdvance(error));
    const DrawnTexts drawn(list->viewport());
    QVERIFY2(ShownWrongly(list, drawn, 1, 5).isEmpty(), qPrintable(ShownWrongly(list, drawn, 1, 5)));
}

void LivePagesTest::statusPageFitsTheAgentsLongestTexts()
{
    // The server statuses the agent's monitors send with a system text in them: a session
    // error and the session query's "Connecting", each with the longest of the system's texts.
    const QStringList statuses = {
        "Session Error (The RPC server is unavailable.)",
        "Session Error (" + LongestText(&kestrin::FormatErrorMessage) + ")",
        "Connecting (" + LongestText(&kestrin::FormatErrorMessage) + ")",
    };
    Console c;
    AddServer(c, kestrin::SERVER_TYPE_ACTIVE_DIRECTORY, "10.20.0.10", "10.20.0.10");
    CKaStatusDlg* status = c.dlg.StatusPage();
    status->OnDeviceStatusMsg("10.20.1.1 : 41822", "Connected");
    status->OnServerStatusMsg("dc01.corp.example.com(10.20.0.10)", statuses[1]);
    status->OnServerStatusMsg("dc02.corp.example.com(10.20.0.11)", statuses[2]);
    status->OnServerStatusMsg("127.0.0.1 : 40112", "Connected (XML API)");
    status->OnServerStatusMsg("dc01.corp.example.com(10.20.0.10)", statuses[0]);  // a change of status
    status->OnServerStatusMsg("dc03.corp.example.com(10.20.0.12)", statuses[1]);

    // At the default size the lists do not scroll sideways: the names show whole, a type or
    // status too long for its column is cut with "…", and its whole text is the cell's tool tip.
    c.dlg.show();
    c.dlg.ShowPage(0);
    QApplication::processEvents();
    for (QTreeWidget* list : {status->Devices(), status->Servers()}) {
        QCOMPARE(list->horizontalScrollBar()->maximum(), 0);
        const QHeaderView* header = list->header();
        const int last = header->count() - 1;
        QVERIFY(header->sectionViewportPosition(last) + header->sectionSize(last) <= list->viewport()->width());
        const DrawnTexts drawn(list->viewport());
        for (int row = 0; row < list->topLevelItemCount(); ++row) {
            QVERIFY2(drawn.Texts().contains(list->topLevelItem(row)->text(0)), qPrintable(list->topLevelItem(row)->text(0)));
            for (int column = 0; column <= last; ++column)
                QVERIFY2(ShownWrongly(list, drawn, row, column).isEmpty(), qPrintable(ShownWrongly(list, drawn, row, column)));
        }
    }
    const QTreeWidget* servers = status->Servers();
    QCOMPARE(Row(servers, 0), (QStringList{"dc01.corp.example.com(10.20.0.10)", "Microsoft Active Directory",
                                           statuses[0]}));
    for (const QString& text : statuses)
        QVERIFY2(servers->fontMetrics().horizontalAdvance(text) > servers->header()->sectionSize(2),
                 "the longest texts do not fit the default size: the test would show nothing");
}

void LivePagesTest::longestNamesAreCutAndTheStatusStaysInView()
{
    // The longest name a directory allows, a DNS name of 253 characters in labels of 63, and a
    // long real one, both of the longest type name, named as the agent names a monitored server.
    const QString longest = QString(63, 'a') + "." + QString(63, 'b') + "." + QString(63, 'c') + "." + QString(61, 'd');
    QCOMPARE(longest.size(), 253);
    const QStringList names = {longest + "(10.20.0.10)", "dc-primary-site-a.emea.subsidiary.corp.example.com(10.20.0.10)",
                               "dc2(10.20.0.10)"};
    Console c;
    AddServer(c, kestrin::SERVER_TYPE_ACTIVE_DIRECTORY, "10.20.0.10", "10.20.0.10");
    CKaStatusDlg* status = c.dlg.StatusPage();
    for (const QString& name : names)
        status->OnServerStatusMsg(name, "Connected");
    c.dlg.show();
    c.dlg.ShowPage(0);
    QApplication::processEvents();

    // At the default size the Status column is in view, without a sideways scroll; Server and
    // Type are no wider than 240 and 150 pixels.
    QTreeWidget* servers = status->Servers();
    const QHeaderView* header = servers->header();
    QCOMPARE(servers->horizontalScrollBar()->maximum(), 0);
    QVERIFY(header->sectionSize(0) <= 240);
    QVERIFY(header->sectionSize(1) <= 150);
    QVERIFY(header->sectionViewportPosition(2) + header->sectionSizeHint(2) <= servers->viewport()->width());
    QCOMPARE(servers->topLevelItem(0)->text(1), QString("Microsoft Active Directory"));
    // A name that does not fit is cut with "…" and shown whole as its tool tip; a short one
    // shows whole.
    const DrawnTexts drawn(servers->viewport());
    for (int row = 0; row < servers->topLevelItemCount(); ++row)
        for (int column = 0; column < servers->columnCount(); ++column)
            QVERIFY2(ShownWrongly(servers, drawn, row, column).isEmpty(), qPrintable(ShownWrongly(servers, drawn, row, column)));
    QVERIFY(!drawn.Texts().contains(names[0]));
    QVERIFY(drawn.Texts().contains(names[2]));
    // The columns fit the longer names again when they change: a short list narrows them.
    status->ClearLive();
    status->OnServerStatusMsg("dc2(10.20.0.11)", "Connected");
    QApplication::processEvents();
    QVERIFY(header->sectionSize(0) < 240);
}

void LivePagesTest::everyListAndSummaryShowsItsTextsOnOneLine()
{
    // Each list and summary of the console, filled with the longest texts it can get. At the
    // default size no list scrolls sideways and its last column is in view; every column before
    // the last is no wider than its cap; a text too long for its column is cut with "…" on one
    // line and is the cell's tool tip; the texts an administrator tells rows apart by (IPv6
    // addresses that differ at their end) show whole; a status column shows each short status the
    // list can get whole; and a capped column of a status list that the administrator dragged
    // keeps its width when a status changes.
    const QString longest = QString(63, 'a') + "." + QString(63, 'b') + "." + QString(63, 'c') + "." + QString(61, 'd');
    const QString vcenter = "vcenter-primary-site-a.emea.subsidiary.corp.example.com";
    const QString fqdn = "mdm-primary-site-a.emea.subsidiary.corp.example.com";
    const QString v6 = "2001:db8:1234:5678:9abc:def0:1234:";
    const QStringList addresses = {v6 + "5678", v6 + "abcd", v6 + "9"};
    const QString longUser = "EMEA-SUBSIDIARY\\" + QString("firstname.middlename.lastname.external.contractor");
    const QString longName = "Marketing iPad of the regional sales office in Frankfurt am Main";
    Console c;
    CKaStatusDlg* status = c.dlg.StatusPage();
    CKaMdmDlg* mdm = c.dlg.MdmPage();
    CKaVMMonitorDlg* vm = c.dlg.VMPage();
    CKaSetupDlg* setup = c.dlg.SetupPage();
    CKaDiscoveryDlg* discovery = c.dlg.DiscoveryPage();
    AddServer(c, kestrin::SERVER_TYPE_ACTIVE_DIRECTORY, "10.20.0.10", "10.20.0.10");
    for (const std::string& name : {vcenter.toStdString(), std::string("esx1")}) {
        auto* source = kestrin::CConfigVMSource::CreateInstance();
        source->m_strName = name;
        source->m_strAddress = vcenter.toStdString();
        source->m_strPort = "443";
        source->m_nType = 2;
        vm->m_sourceList.emplace_back(source);
    }
    vm->RefreshRows();

    // The settings pages: long values in the summaries, long names and IPv6 addresses in the
    // lists with check boxes.
    setup->m_general.m_strUserName = "svc-kestrin-agent@" + fqdn.toStdString();
    setup->m_general.m_strBaseDn = "ou=Users,ou=Frankfurt,ou=EMEA,o=Subsidiary Corporation";
    setup->RefreshSummary();
    auto* acl = kestrin::CConfigACL::CreateInstance();
    acl->m_strName = std::string(64, 'n');
    acl->m_strFrom = (v6 + "0").toStdString();
    acl->m_strTo = (v6 + "ffff").toStdString();
    setup->m_aclList.emplace_back(acl);
    setup->RefreshAclList();
    auto* profile = kestrin::CConfigSyslogProfile::CreateInstance();
    profile->m_strName = "firewall-authentication-events-" + std::string(40, 'p');
    profile->m_strUserNameRegex = "User name: ([a-zA-Z0-9._-]+\\\\[a-zA-Z0-9._-]+) logged in from " + std::string(40, 'x');
    profile->m_strAddressRegex = "Source address: ([0-9a-fA-F:.]+) on interface " + std::string(40, 'y');
    setup->m_profileList.emplace_back(profile);
    AddServer(c, kestrin::SERVER_TYPE_SYSLOG, (v6 + "5678").toStdString(), longest.toStdString());
    discovery->m_serverList.back()->m_profileNames = {profile->m_strName};
    discovery->m_serverList.back()->m_profileTypes = {"Login"};
    AddServer(c, kestrin::SERVER_TYPE_EDIRECTORY, (v6 + "abcd").toStdString(), "edir-" + fqdn.toStdString());
    discovery->m_serverList.back()->m_bIpv6 = 1;
    discovery->m_serverList.back()->m_strPort = "636";
    discovery->RefreshServerList();
    auto* net = kestrin::CConfigIncExcNet::CreateInstance();
    net->m_strName = longest.toStdString();
    net->m_strAddress = "[" + (v6 + "0").toStdString() + "]/128";
    discovery->m_incExcList.emplace_back(net);
    discovery->RefreshNetList();
    std::unique_ptr<kestrin::CConfigServerCert> cert(kestrin::CConfigServerCert::CreateInstance());
    cert->m_strName = "kestrin-agent-server-certificate-2026.pem";
    cert->m_strSubjectCn = "/C=DE/ST=Hessen/L=Frankfurt am Main/O=Subsidiary Corporation/CN=kestrin." + fqdn.toStdString();
    cert->m_strSubjAltName = "DNS: kestrin." + fqdn.toStdString() + ", DNS: kestrin.corp.example.com, IP : 10.20.0.5";
    cert->m_strExpiry = "Dec 14 17:00:00 2027 GMT";
    cert->m_strIssuer = "/C=DE/O=Subsidiary Corporation/OU=EMEA Certificate Services/CN=Subsidiary EMEA Issuing CA 2";
    c.dlg.CertificatePage()->SetCert(std::move(cert));
    c.dlg.MdmSetupPage()->m_setup.m_strVendor = "Airwatch";
    c.dlg.MdmSetupPage()->m_setup.m_strServerAddress = fqdn.toStdString();
    c.dlg.MdmSetupPage()->m_setup.m_strApiUserName = "svc-airwatch-api-reader@" + fqdn.toStdString();
    c.dlg.MdmSetupPage()->RefreshSummary();

    // The pages the services feed.
    std::vector<std::pair<std::string, std::string>> mappings;
    for (const QString& address : addresses)
        mappings.emplace_back(address.toStdString(), longUser.toStdString());
    mappings.emplace_back("10.30.0.1", "corp\\u1");
    c.dlg.MonitorPage()->OnUserIpMsg(Update(mappings));
    std::string devices = "<devices><add_list>";
    for (const char* end : {"41", "7F"})
        devices += "<entry><udid>5A3F1000C0FFEE5A3F1000C0FFEE5A3F1000C0" + std::string(end) + "</udid><user>" +
                   longUser.toStdString() + "</user><name>" + longName.toStdString() +
                   "</name><type>WindowsPhone</type></entry>";
    c.dlg.DevicesPage()->OnDevicesMsg(QByteArray::fromStdString(devices + "</add_list></devices>"));
    c.dlg.LogPage()->OnDebugLogMsg("12/14/26 17:00:04:000 [ Warn  404]: Session query of " + longest.toUtf8() +
                                   " failed: The RPC server is unavailable.\r\n");

    // The two dialogs with lists of their own: the setup editor's syslog filters and a syslog
    // server's filters.
    CKaSetupEditDlg editor(setup, &c.dlg, &c.dlg);
    editor.Tabs()->setCurrentWidget(editor.SyslogTab());
    CServerAddDlg serverDlg(discovery, discovery->m_serverList[1].get(), 1, setup, &c.dlg);

    const auto page = [&](int index) { return [&c, index] { c.dlg.ShowPage(index); }; };
    const auto dialog = [](QDialog& d) { return [&d] { d.show(); }; };
    const QStringList connection = {"Connected", "Connecting...", "Unknown"};  // "Disconnected" removes the row
    const struct {
        const char* name;
        std::function<void()> show;
        QAbstractItemView* list;
        std::vector<std::pair<int, int>> caps;  // (column, widest)
        QStringList whole;                      // texts that must show whole
        QStringList statuses;                   // the short statuses the status column gets
        std::function<void(const QString&)> setStatus;  // of the first row
    } lists[] = {
        {"status page servers", page(0), status->Servers(), {{0, 240}, {1, 150}}, {},
         {"Empty Address", "Invalid Server Name", "Connecting", "Connected", "Connected (XML API)",
          "Disconnected (XML API)"},
         [&](const QString& s) { status->OnServerStatusMsg(longest + "(10.20.0.10)", s); }},
        {"status page devices", page(0), status->Devices(), {{0, 240}}, {}, connection,
         [&](const QString& s) { status->OnDeviceStatusMsg(longest + " : 41822", s); }},
        {"MDM servers", page(7), mdm->Servers(), {{0, 240}}, {}, {"Connected", "Disconnected"},
         [&](const QString& s) { mdm->OnMdmServerStatusMsg(longest, s); }},
        {"MDM gateways", page(7), mdm->Gateways(), {{0, 240}}, {}, connection,
         [&](const QString& s) { mdm->OnGatewayStatusMsg(longest + " : 51022", s); }},
        {"VM sources", page(5), vm->SourceList(), {{1, 75}, {3, 195}, {4, 110}}, {}, {"Connected", "Disconnected"},
         [&](const QString& s) { vm->OnSourceStatusMsg(vcenter, s); }},
        {"Monitoring", page(3), c.dlg.MonitorPage()->View(), {{1, 300}}, addresses, {}, {}},
        {"Mobile Devices", page(9), c.dlg.DevicesPage()->View(), {{0, 150}, {1, 150}, {2, 150}}, {"WindowsPhone"}, {},
         {}},
        {"Setup summary", page(1), setup->SummaryList(), {{0, 330}}, {}, {}, {}},
        {"access-control list", page(1), setup->AclList(), {}, {}, {}, {}},
        {"Discovery servers", page(2), discovery->ServerList(), {}, {}, {}, {}},
        {"Discovery networks", page(2), discovery->NetList(), {}, {}, {}, {}},
        {"Logs", page(4), c.dlg.LogPage()->List(), {{0, 170}, {1, 60}}, {}, {}, {}},
        {"Server Certificate", page(6), c.dlg.CertificatePage()->List(), {{0, 160}}, {}, {}, {}},
        {"MDM Setup summary", page(8), c.dlg.MdmSetupPage()->SummaryList(), {{0, 330}}, {}, {}, {}},
        {"syslog filters of the setup editor", dialog(editor), editor.SyslogTab()->ProfileList(), {}, {}, {}, {}},
        {"filters of a syslog server", dialog(serverDlg), serverDlg.FilterList(), {}, {}, {}, {}},
    };
    c.dlg.show();
    for (const auto& l : lists) {
        const QString what = QString::fromLatin1(l.name);
        if (l.setStatus)
            l.setStatus("Connected");
        l.show();
        QApplication::processEvents();
        QAbstractItemView* list = l.list;
        QHeaderView* header = const_cast<QHeaderView*>(Columns(list));
        QAbstractItemModel* model = list->model();
        const int last = header->logicalIndex(header->count() - 1);
        QVERIFY2(list->isVisible(), l.name);
        QVERIFY2(list->horizontalScrollBar()->maximum() == 0, l.name);
        QVERIFY2(header->sectionViewportPosition(last) + header->sectionSizeHint(last) <= list->viewport()->width(),
                 l.name);
        for (const auto& [column, widest] : l.caps)
            QVERIFY2(header->sectionSize(column) <= widest, qPrintable(what + QString(" column %1").arg(column)));
        const DrawnTexts drawn(list->viewport());
        int cut = 0;
        for (int row = 0; row < model->rowCount(); ++row)
            for (int column = 0; column < model->columnCount(); ++column) {
                const QModelIndex cell = model->index(row, column);
                const QString text = cell.data().toString();
                if (text.isEmpty())  // a check column, an empty value or a row past the end
                    continue;
                if (!list->viewport()->rect().contains(list->visualRect(cell))) {  // scrolled out of view
                    QVERIFY2(cell.data(Qt::ToolTipRole).toString() == text, qPrintable(what + ": " + text));
                    continue;
                }
                QVERIFY2(ShownWrongly(list, drawn, cell).isEmpty(), qPrintable(what + ": " + ShownWrongly(list, drawn, cell)));
                cut += drawn.Texts().contains(text) ? 0 : 1;
            }
        QVERIFY2(cut > 0, qPrintable(what + ": every text is drawn whole, the test shows nothing"));
        for (const QString& text : l.whole)
            QVERIFY2(drawn.Texts().contains(text), qPrintable(what + ": \"" + text + "\" is not drawn whole"));
        if (!l.setStatus)
            continue;

        // Each short status shows whole at the default size.
        const int statusColumn = last;
        for (const QString& text : l.statuses) {
            l.setStatus(text);
            QApplication::processEvents();
            QVERIFY2(model->index(0, statusColumn).data().toString() == text, qPrintable(what + ": " + text));
            const DrawnTexts shown(list->viewport());
            QVERIFY2(shown.Texts().contains(text),
                     qPrintable(what + QString(": \"%1\" is cut to %2 pixels").arg(text).arg(header->sectionSize(statusColumn))));
        }

        // A dragged column keeps its width through later status changes.
        const int dragged = l.caps.front().first;
        header->resizeSection(dragged, 70);
        l.setStatus("Connecting (a new status)");
        QApplication::processEvents();
        l.setStatus("Connected");
        QApplication::processEvents();
        QVERIFY2(header->sectionSize(dragged) == 70, qPrintable(what + QString(": %1").arg(header->sectionSize(dragged))));
    }
    editor.hide();
    serverDlg.hide();

    // The status line under the pages: a text longer than the window is cut with "…" and is the
    // line's tool tip; the window keeps its width.
    const int width = c.dlg.width();
    const QString line = "Session query of " + longest + " failed: The RPC server is unavailable.";
    c.dlg.SetStatusLine(line);
    QApplication::processEvents();
    QCOMPARE(c.dlg.StatusText(), line);
    QCOMPARE(c.dlg.width(), width);
    const QList<CCutLabel*> labels = c.dlg.findChildren<CCutLabel*>();
    QCOMPARE(labels.size(), qsizetype{1});
    QCOMPARE(labels[0]->toolTip(), line);
    const DrawnTexts drawn(labels[0]);
    QCOMPARE(drawn.Texts().size(), qsizetype{1});
    const QString shown = drawn.Texts().front();
    QVERIFY2(shown.endsWith(QChar(0x2026)) && line.startsWith(shown.chopped(1)), qPrintable(shown));
}

void LivePagesTest::againstTheAgent()
{
    AgentProcess agent;
    const int syslogPort = kestrin::test::FreeStreamAndDatagramPort();
    agent.SetLogValue("SendInterval", 10);
    agent.WriteConfig(agent.XmlApiSettings("<syslog-listening enabled=\"1\" syslog-port=\"" +
                                           std::to_string(syslogPort) + "\"/>\n") +
                      "<syslog-profiles>\n<regex-identifier name=\"p\" description=\"\" event-regex=\"login\" "
                      "address-regex=\"a=(\\S+)\" username-regex=\"u=(\\S+)\"/>\n</syslog-profiles>\n"
                      "<server-settings>\n<server-entry name=\"fw\" type=\"syslog\" address=\"127.0.0.1\" "
                      "port=\"\" syslog-profile=\"p\" default-domain=\"corp\">\n</server-entry>\n"
                      "</server-settings>\n");
    QVERIFY2(agent.Start(), agent.Why().c_str());

    // The console on the agent's install folder reads the same file and connects to it.
    ScriptedUi ui;
    FakeServiceControl services;
    CKaControllerDlg dlg(&services, true);
    dlg.OnInitDialog();
    QVERIFY(dlg.AgentLink());
    CKaMonitorDlg& monitor = *dlg.MonitorPage();
    CKaStatusDlg& status = *dlg.StatusPage();
    QTRY_COMPARE_WITH_TIMEOUT(status.StateText(), QString("Agent is running"), kWaitMs);

    // The agent runs in a console, so the service manager knows no such service: Start and
    // Stop cannot ask it, and the connected link says the agent runs.
    dlg.StartAgentService();
    QCOMPARE(status.StateText(), QString("Agent is running"));
    dlg.StopAgentService(0);
    QCOMPARE(status.StateText(), QString("Agent is running"));
    QCOMPARE(ShownTexts(ui), std::vector<std::string>{"Query service status failed with error 1060:\n"
                                                       "The specified service does not exist as an installed service."});
    ui.shown.clear();

    // Mappings made through the XML API reach the monitoring page.
    auto poster = agent.ConnectXmlApi();
    QVERIFY(poster->Connected());
    for (int i = 1; i <= 3; ++i)
        poster->Post(kestrin::test::XmlApiDoc("<login><entry name=\"corp\\user" + std::to_string(i) +
                                              "\" ip=\"10.30.0." + std::to_string(i) + "\"/></login>"));
    QTRY_COMPARE_WITH_TIMEOUT(monitor.Table().Size(), size_t{3}, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(monitor.TotalText(), QString("Total Count: 3"), kWaitMs);

    // The XML API connection is listed on the status page, and so is a syslog sender.
    QTRY_VERIFY_WITH_TIMEOUT(!status.Servers()->findItems("XML API", Qt::MatchExactly, 1).isEmpty(), kWaitMs);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(syslogPort));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QCOMPARE(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!status.Servers()->findItems("Syslog Sender", Qt::MatchExactly, 1).isEmpty(),
                             kWaitMs);
    ::close(fd);

    // Deleting a ticked mapping removes it from the agent's table, which sends the deletion
    // back to the page.
    MappingRecord* doomed = monitor.Table().Find("10.30.0.2");
    QVERIFY(doomed);
    doomed->checked = 1;
    monitor.OnBnClickedDelete();
    QVERIFY(ui.shown.empty());
    QTRY_COMPARE_WITH_TIMEOUT(dlg.StatusText(), QString("Asked the agent to delete 1 mapping."), kWaitMs);
    QVERIFY2(agent.Logged("Clearing 1 user ip mappings."), agent.Why().c_str());
    QTRY_COMPARE_WITH_TIMEOUT(monitor.Table().Size(), size_t{2}, kWaitMs);
    QVERIFY(!monitor.Table().Find("10.30.0.2"));

    // The agent's log lines arrive in batches on the log page.
    agent.SetLogValue("DebugLevel", 5);
    QTRY_VERIFY_WITH_TIMEOUT(dlg.LogPage()->List()->topLevelItemCount() > 0, kWaitMs);

    // The agent stops: the live pages are emptied, and the state line no longer says running.
    QCOMPARE(agent.Stop(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(monitor.Table().Size(), size_t{0}, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(status.Servers()->topLevelItemCount(), 0, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(status.StateText() != QString("Agent is running"), kWaitMs);

    // Against the table the agent saved at its stop: the deleted mapping is gone.
    const std::string saved = agent.Dir().Read("UserIpMap.txt");
    QVERIFY2(saved.find("10.30.0.2|") == std::string::npos, saved.c_str());
    QVERIFY2(saved.find("10.30.0.1|") != std::string::npos, saved.c_str());
}

KA_CONSOLE_TEST_MAIN(LivePagesTest)
#include "live_pages_test.moc"
