#pragma once
// CMdmSslLink: the console's TLS link to the device-management service on 127.0.0.1
// ("mdm-listening-port", default 5008). The same link as CSslLink (one worker thread, the same
// connection cycle, frame reading and certificate check); it differs in what it tells the
// pages: gateway and MDM server statuses and the device list go to the MDM pages, the
// service's state is that of "MdmIntegrationService", nothing goes to the status line about
// a stopped service, and the requests of the agent link are dropped (nothing is sent).
#include "KaController/Links/SslLink.h"

class CMdmSslLink : public CSslLink {
    Q_OBJECT
public:
    const char* ServiceName() const override;

signals:
    // A gateway connection's status (or the console's own, named by its 127.0.0.1 address).
    void gatewayStatus(QString name, QString status);
    void mdmServerStatus(QString name, QString status);
    // 1: the service was found stopped; 4: connected.
    void mdmState(int state);
    // A device-list body (a "devices" document).
    void devices(QByteArray body);

protected:
    void Dispatch(qrv_user_msg* msg) override;
    void ReportRefused(uint32_t state, bool known) override;
    void ReportConnecting() override;
    void ReportConnected() override;
    void SendRequest(SSL* ssl, const LinkRequest& request) override;
};
