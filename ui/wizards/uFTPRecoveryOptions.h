// The first page of the FTP target of the recovery wizard: whether the folder tree of the recovered
// files is made again on the server, and whether characters that names may not contain are
// replaced by a chosen one instead of asking for each such name.
#pragma once

#include <QWidget>

class QCheckBox;
class QLineEdit;

class TfrmFTPRecoveryOptions : public QWidget
{
    Q_OBJECT

public:
    explicit TfrmFTPRecoveryOptions(QWidget* AOwner = nullptr);

    void PrepareInfo();
    void ApplySettings(bool ToForm);
    void cbReplaceSymbolsChange();

    QCheckBox* cbRestoreFolders;
    QCheckBox* cbReplaceSymbols;
    QLineEdit* edUnknownSymbols;

protected:
    bool eventFilter(QObject* AObject, QEvent* AEvent) override;

private:
    void ChangeLanguage();
};
