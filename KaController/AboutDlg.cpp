/*
 * Builds the whole About box in its constructor: a 48-pixel standard computer icon at the top left
 * beside the product and version text, above an OK button that accepts the dialog.
 */
#include "KaController/AboutDlg.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QStyle>
#include <QVBoxLayout>

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(tr("About KaController"));
    auto* top = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    auto* picture = new QLabel(this);
    picture->setPixmap(style()->standardIcon(QStyle::SP_ComputerIcon).pixmap(48, 48));
    row->addWidget(picture, 0, Qt::AlignTop);
    // KESTRIN_VERSION must expand to a string literal, because QStringLiteral builds its string at
    // compile time.
    auto* text = new QLabel(tr("Quorvane Networks Kestrin Agent\nVersion %1")
                                .arg(QStringLiteral(KESTRIN_VERSION)),
                            this);
    row->addWidget(text, 1);
    top->addLayout(row);
    auto* ok = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    connect(ok, &QDialogButtonBox::accepted, this, &QDialog::accept);
    top->addWidget(ok);
}
