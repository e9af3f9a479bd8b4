// The FTP server page of the recovery wizard (and of the disk-image wizard): server with optional
// port, user, password, remote folder, passive mode, an optional FTP proxy, and whether passwords
// are remembered. It connects nowhere itself: the wizard copies its values into the browser and
// the upload page; it moves them between its controls and the settings.
#pragma once

#include "uSaveOptions.h"

#include <QWidget>

#include <functional>
#include <string>

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;

class TfrmFTPOptions : public QWidget
{
    Q_OBJECT

public:
    explicit TfrmFTPOptions(QWidget* AOwner = nullptr);

    void PrepareInfo();
    void ApplySettings(bool ToForm);
    void cbUseProxyChange();
    void edServerNameChangeTracking();

    TOnSetNextEnabled OnSetNextEnabled;
    std::function<void(QObject* Sender)> OnNextClick;

    std::string ServerName() const;
    std::string UserName() const;
    std::string Password() const;
    std::string RemoteDir() const;
    bool PassiveMode() const;
    bool UseProxy() const;
    std::string ProxyServerName() const;
    std::string ProxyUserName() const;
    std::string ProxyPassword() const;

    QGroupBox* gbFTP;
    QLabel* lblServerName;
    QLineEdit* edServerName;
    QCheckBox* cbPassiveMode;
    QLabel* lblUserName;
    QLineEdit* edUserName;
    QLabel* lblPassword;
    QLineEdit* edPassword;
    QCheckBox* cbRememberPassword;
    QLabel* lblRemoteDir;
    QLineEdit* edRemoteDir;
    QGroupBox* gbProxy;
    QCheckBox* cbUseProxy;
    QLabel* lblProxyServerName;
    QLineEdit* edProxyServerName;
    QLabel* lblProxyUserName;
    QLineEdit* edProxyUserName;
    QLabel* lblProxyPassword;
    QLineEdit* edProxyPassword;
    QCheckBox* cbProxyRememberPassword;

protected:
    bool eventFilter(QObject* AObject, QEvent* AEvent) override;

private:
    void ChangeLanguage();
    void UpdateNextEnabled();
};
