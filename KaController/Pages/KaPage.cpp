/*
 * Builds the frame every console page shares: a bold title 1.3 times the font's size, then a
 * sunken rule. A placeholder page adds a greyed, wrapped note and a mouse-selectable summary
 * label. RefreshSummary fills that label from the virtual Summary(). A built page gets only the
 * title and rule, and adds its controls to the same layout through Body().
 */
#include "KaController/Pages/KaPage.h"

#include "KaController/KaControllerDlg.h"

#include <QFrame>
#include <QLabel>
#include <QVBoxLayout>

CKaPage::CKaPage(const QString& title, QWidget* parent, bool placeholder)
    : QWidget(parent), m_pMainDlg(qobject_cast<CKaControllerDlg*>(parent))
{
    auto* layout = new QVBoxLayout(this);
    m_pBody = layout;
    auto* heading = new QLabel(title, this);
    QFont font = heading->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.3);
    heading->setFont(font);
    layout->addWidget(heading);

    auto* rule = new QFrame(this);
    rule->setFrameShape(QFrame::HLine);
    rule->setFrameShadow(QFrame::Sunken);
    layout->addWidget(rule);
    // Built pages stop here, so m_summary stays null and RefreshSummary does nothing for them.
    if (!placeholder)
        return;

    auto* note = new QLabel(tr("This page is not available in this version of the console. "
                               "Its settings are kept and saved with the configuration."),
                            this);
    note->setWordWrap(true);
    note->setEnabled(false);
    layout->addWidget(note);

    m_summary = new QLabel(this);
    m_summary->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_summary);
    layout->addStretch(1);
}

void CKaPage::RefreshSummary()
{
    if (!m_summary)
        return;
    QString text;
    for (const std::string& line : Summary()) {
        // Joins the lines with a newline between each pair and none at the end; no lines give an
        // empty label.
        if (!text.isEmpty())
            text += QLatin1Char('\n');
        text += QString::fromStdString(line);
    }
    m_summary->setText(text);
}
