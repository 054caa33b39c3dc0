#pragma once
// The "Mobile Devices" page: the console's copy of the device list that the MDM service sends
// over its link, shown through a model/view list with a substring filter, and the device-state
// dialog built from the HIP report files the service leaves under "hipreports".
//
// Everything runs on the window thread.
#include "KaController/MdmDeviceInfo.h"
#include "KaController/Pages/KaPage.h"

#include <QAbstractTableModel>
#include <QDialog>

#include <string>
#include <unordered_map>
#include <vector>

class QLineEdit;
class QPushButton;
class QTableView;

// One device of the list.
struct MdmDeviceRecord {
    std::string udid;
    std::string user;
    std::string name;
    std::string type;
};

// The device table (arrival order, indexed by udid) and the filter result the view shows.
class CMdmDeviceModel : public QAbstractTableModel {
    Q_OBJECT
public:
    // A filter keeps at most this many matches.
    static constexpr size_t MAX_MATCHES = 1000;

    using QAbstractTableModel::QAbstractTableModel;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // Adds a device, or replaces the user, name and type of one already known by its udid.
    void Upsert(MdmDeviceRecord record);
    // Shows the devices whose udid, user, name or type holds `text` (case-sensitive), at most
    // MAX_MATCHES; true when more matched. An empty text shows every device.
    bool Filter(const std::string& text);
    void ClearFilter();

    size_t DeviceCount() const { return m_devices.size(); }
    bool FilterMode() const { return m_bFilter; }
    // The record shown in `row`, or null.
    const MdmDeviceRecord* Row(int row) const;

private:
    std::vector<MdmDeviceRecord> m_devices;
    std::unordered_map<std::string, size_t> m_index;  // udid to position in m_devices
    std::vector<size_t> m_matches;                    // positions shown in filter mode
    bool m_bFilter = false;
};

class CKaMdmMobileDevicesDlg : public CKaPage {
    Q_OBJECT
public:
    explicit CKaMdmMobileDevicesDlg(QWidget* parent);

    // A device-list body ("devices" with "add_list" entries).
    void OnDevicesMsg(const QByteArray& body);
    void OnBnClickedFilter();
    void OnBnClickedClear();
    void OnBnClickedRetrieveDeviceState();
    // A click in the list: the row's device becomes the selected one (-1: none).
    void OnNMClickList(int row);

    CMdmDeviceModel* Model() const { return m_pModel; }
    QTableView* View() const { return m_pView; }
    QLineEdit* FilterEdit() const { return m_pFilter; }
    QPushButton* FilterButton() const { return m_pFilterBtn; }
    const std::string& SelectedUdid() const { return m_selectedUdid; }
    const CMdmDeviceInfo& DeviceInfo() const { return m_info; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    CMdmDeviceModel* m_pModel = nullptr;
    QTableView* m_pView = nullptr;
    QLineEdit* m_pFilter = nullptr;
    QPushButton* m_pFilterBtn = nullptr;
    std::string m_selectedUdid;
    CMdmDeviceInfo m_info;
    bool m_bQuiet = false;  // no warning for the next filter that is cut at MAX_MATCHES
};

// The device-state dialog: the device's data from the MDM server and its HIP report.
class CKaMdmDeviceStateDlg : public QDialog {
    Q_OBJECT
public:
    CKaMdmDeviceStateDlg(const CMdmDeviceInfo& info, QWidget* parent);
};
