/*
 * Shows the configured server certificate as five labelled rows of a two-column list, and lets Add
 * and Delete replace or remove it. The page owns the certificate object. Every change goes through
 * SetCert, which redraws the values, and Add and Delete then mark the settings changed.
 */
#include "KaController/Pages/KaCertificatesDlg.h"

#include "KaController/ConsoleUi.h"
#include "KaController/Pages/PageWidgets.h"
#include "KaController/Pages/UploadCertDlg.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {
constexpr const char* kRowLabels[] = {"Certificate Name", "Subject CN", "Subject-Alt-Name", "Expiry", "Issuer"};
}

CKaCertificatesDlg::CKaCertificatesDlg(QWidget* parent) : CKaPage(tr("Server Certificate"), parent, false)
{
    // A subject, issuer or list of alternative names too long for the room is cut with "…" and
    // shown whole as its tool tip.
    m_pList = TextList({{QString(), 160}, {QString(), 420}}, this);
    // Rows are added in kRowLabels order, and ShowCert's values array must keep that same order.
    for (const char* label : kRowLabels)
        AddTextRow(m_pList, {tr(label), QString()});
    Body()->addWidget(m_pList, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    connect(AddButton(buttons, tr("Add")), &QPushButton::clicked, this, [this] { OnBnClickedAdd(); });
    connect(AddButton(buttons, tr("Delete")), &QPushButton::clicked, this, [this] { OnBnClickedDelete(); });
    Body()->addLayout(buttons);
}

void CKaCertificatesDlg::SetCert(std::unique_ptr<kestrin::CConfigServerCert> cert)
{
    m_cert = std::move(cert);
    ShowCert();
}

void CKaCertificatesDlg::ShowCert()
{
    const kestrin::CConfigServerCert* c = m_cert.get();
    // With no certificate, every value cell is blank and the labels stay.
    const std::string values[] = {c ? c->m_strName : "", c ? c->m_strSubjectCn : "", c ? c->m_strSubjAltName : "",
                                  c ? c->m_strExpiry : "", c ? c->m_strIssuer : ""};
    for (int row = 0; row < m_pList->topLevelItemCount(); ++row)
        m_pList->topLevelItem(row)->setText(1, Qs(values[row]));
}

void CKaCertificatesDlg::OnBnClickedAdd()
{
    std::unique_ptr<kestrin::CConfigServerCert> cert(kestrin::CConfigServerCert::CreateInstance());
    if (!cert)
        return;
    // The dialog fills the new object in place. On cancel the object is dropped and the current
    // certificate stays.
    CUploadCertDlg dlg(*cert, this);
    if (ConsoleRunDialog(dlg) != QDialog::Accepted)
        return;
    SetCert(std::move(cert));
    SettingsChanged();
}

void CKaCertificatesDlg::OnBnClickedDelete()
{
    // This also marks the settings changed when no certificate was shown.
    SetCert(nullptr);
    SettingsChanged();
}
