/*
 * Turns the MDM service's pushes into signals for the MDM pages while reusing CSslLink's
 * connection cycle, frame reading and certificate check. Dispatch matches each frame's exact
 * command text; the report hooks feed gatewayStatus and mdmState instead of the agent's signals,
 * and SendRequest writes nothing.
 */
#include "KaController/Links/MdmSslLink.h"

#include "KaController/ServiceControl.h"
#include "common/config/SharedNames.h"
#include "common/runtime/qrv_user_msg.h"

const char* CMdmSslLink::ServiceName() const
{
    return kMdmServiceName;
}

void CMdmSslLink::Dispatch(qrv_user_msg* msg)
{
    const std::string cmd = CommandText(msg);
    QString name, status;
    // "device_status" and "mdm_gw_status" both go to gatewayStatus, but the first is dropped when
    // it has no parameters.
    if (cmd == "device_status") {
        if (StatusItem(msg, name, status))
            emit gatewayStatus(name, status);
    } else if (cmd == "mdm_gw_status") {
        // A gateway's row is shown even when the service left out its parameters.
        if (!StatusItem(msg, name, status))
            name = status = QStringLiteral("unknown");
        emit gatewayStatus(name, status);
    } else if (cmd == "server_status") {
        if (StatusItem(msg, name, status))
            emit mdmServerStatus(name, status);
    } else if (cmd == "devices") {
        // A frame with an empty body emits nothing.
        if (msg->body_len != 0)
            emit devices(QByteArray(msg->body, static_cast<qsizetype>(msg->body_len)));
    }
}

// The known flag is ignored: a refusal reports only the state (0 when it could not be had) and
// writes nothing to the status line.
void CMdmSslLink::ReportRefused(uint32_t state, bool)
{
    emit mdmState(static_cast<int>(state));
}

void CMdmSslLink::ReportConnecting()
{
    emit gatewayStatus(QStringLiteral("127.0.0.1"), QStringLiteral("Connecting..."));
}

void CMdmSslLink::ReportConnected()
{
    emit mdmState(static_cast<int>(kestrin::SERVICE_RUNNING));
}

void CMdmSslLink::SendRequest(SSL*, const LinkRequest&)
{
    // The MDM service takes no requests from the console.
}
