#pragma once
// The About box: a picture, the product name, a version line and OK.
#include <QDialog>

class CAboutDlg : public QDialog {
public:
    explicit CAboutDlg(QWidget* parent);
};
