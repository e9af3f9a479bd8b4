// The FTP options frame.
#include "uFTPOptions.h"

#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uFunctions.h"
#include "uInterfaceFunc.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace {

QString ToQString(const std::string& AText)
{
    return QString::fromStdString(AText);
}

} // namespace

// Builds the controls with English texts, which PrepareInfo later replaces from the language
// section. The controls are created as children of the frame and move into their group box when
// its layout takes them.
TfrmFTPOptions::TfrmFTPOptions(QWidget* AOwner) : QWidget(AOwner)
{
    setObjectName("frmFTPOptions");
    auto* Layout = new QVBoxLayout(this);
    Layout->setContentsMargins(32, 20, 32, 20);
    // Edits are made through this helper so that each gets the event filter; one created without
    // it would not react to Enter as Next. Masking changes the display alone, and text() still
    // returns what was typed.
    auto Edit = [this](const char* AName, bool AMasked) {
        auto* Result = new QLineEdit(this);
        Result->setObjectName(AName);
        if (AMasked)
            Result->setEchoMode(QLineEdit::Password);
        Result->installEventFilter(this);
        return Result;
    };
    auto Label = [this](const char* AName, const char* AText) {
        auto* Result = new QLabel(AText, this);
        Result->setObjectName(AName);
        return Result;
    };
    gbFTP = new QGroupBox(" FTP options ", this);
    gbFTP->setObjectName("gbFTP");
    auto* Server = new QGridLayout(gbFTP);
    lblServerName = Label("lblServerName", "Server [:port]");
    edServerName = Edit("edServerName", false);
    cbPassiveMode = new QCheckBox("Passive mode", this);
    cbPassiveMode->setObjectName("cbPassiveMode");
    cbPassiveMode->setChecked(true);
    lblUserName = Label("lblUserName", "User name:");
    edUserName = Edit("edUserName", false);
    lblPassword = Label("lblPassword", "Password:");
    edPassword = Edit("edPassword", true);
    cbRememberPassword = new QCheckBox("Remember password", this);
    cbRememberPassword->setObjectName("cbRememberPassword");
    lblRemoteDir = Label("lblRemoteDir", "Remote folder:");
    edRemoteDir = Edit("edRemoteDir", false);
    Server->addWidget(lblServerName, 0, 0);
    Server->addWidget(edServerName, 0, 1);
    Server->addWidget(cbPassiveMode, 0, 2);
    Server->addWidget(lblUserName, 1, 0);
    Server->addWidget(edUserName, 1, 1);
    Server->addWidget(lblPassword, 2, 0);
    Server->addWidget(edPassword, 2, 1);
    Server->addWidget(cbRememberPassword, 2, 2);
    Server->addWidget(lblRemoteDir, 3, 0);
    Server->addWidget(edRemoteDir, 3, 1);
    Layout->addWidget(gbFTP);

    gbProxy = new QGroupBox(" Proxy options ", this);
    gbProxy->setObjectName("gbProxy");
    auto* Proxy = new QGridLayout(gbProxy);
    cbUseProxy = new QCheckBox("Use proxy", this);
    cbUseProxy->setObjectName("cbUseProxy");
    lblProxyServerName = Label("lblProxyServerName", "Server [:port]");
    edProxyServerName = Edit("edProxyServerName", false);
    lblProxyUserName = Label("lblProxyUserName", "User name:");
    edProxyUserName = Edit("edProxyUserName", false);
    lblProxyPassword = Label("lblProxyPassword", "Password:");
    edProxyPassword = Edit("edProxyPassword", true);
    cbProxyRememberPassword = new QCheckBox("Remember password", this);
    cbProxyRememberPassword->setObjectName("cbProxyRememberPassword");
    Proxy->addWidget(cbUseProxy, 0, 0, 1, 2);
    Proxy->addWidget(lblProxyServerName, 1, 0);
    Proxy->addWidget(edProxyServerName, 1, 1);
    Proxy->addWidget(lblProxyUserName, 2, 0);
    Proxy->addWidget(edProxyUserName, 2, 1);
    Proxy->addWidget(lblProxyPassword, 3, 0);
    Proxy->addWidget(edProxyPassword, 3, 1);
    Proxy->addWidget(cbProxyRememberPassword, 3, 2);
    Layout->addWidget(gbProxy);
    Layout->addStretch(1);

    // Connected last, when the controls that the two handlers touch exist.
    connect(cbUseProxy, &QCheckBox::toggled, this, [this] { cbUseProxyChange(); });
    connect(edServerName, &QLineEdit::textChanged, this, [this] { edServerNameChangeTracking(); });
    // The box starts unticked, so toggled has not fired; this call puts the proxy controls into
    // their disabled state.
    cbUseProxyChange();
}

// Receives the key events of the edits before they do. Return and the keypad's Enter call
// OnNextClick and are consumed, so the edit never sees them. Without a callback they take their
// normal way, like other keys.
bool TfrmFTPOptions::eventFilter(QObject* AObject, QEvent* AEvent)
{
    if (AEvent->type() == QEvent::KeyPress && qobject_cast<QLineEdit*>(AObject) != nullptr) {
        const int Key = static_cast<QKeyEvent*>(AEvent)->key();
        if ((Key == Qt::Key_Return || Key == Qt::Key_Enter) && OnNextClick) {
            OnNextClick(this);
            return true;
        }
    }
    return QWidget::eventFilter(AObject, AEvent);
}

// Call this after setting OnSetNextEnabled and before showing the page. The last step is needed
// because setText emits textChanged only for a different text: an empty name loaded into an empty
// edit would leave Next in whatever state it had.
void TfrmFTPOptions::PrepareInfo()
{
    ChangeLanguage();
    ApplySettings(true);
    UpdateNextEnabled();
}

// With ToForm the settings fill the controls; without it the controls overwrite the settings. This
// changes the global values only, and writing them to disk is a separate step.
void TfrmFTPOptions::ApplySettings(bool ToForm)
{
    Guarded([&] {
        if (ToForm) {
            edServerName->setText(ToQString(MasterFTPServerName));
            edUserName->setText(ToQString(MasterFTPUserName));
            edPassword->setText(ToQString(MasterFTPPassword));
            cbRememberPassword->setChecked(MasterFTPRememberPassword);
            edRemoteDir->setText(ToQString(MasterFTPRemoteDir));
            cbPassiveMode->setChecked(MasterFTPPassiveMode);
            cbUseProxy->setChecked(MasterFTPProxyUse);
            edProxyServerName->setText(ToQString(MasterFTPProxyServerName));
            edProxyUserName->setText(ToQString(MasterFTPProxyUserName));
            edProxyPassword->setText(ToQString(MasterFTPProxyPassword));
            cbProxyRememberPassword->setChecked(MasterFTPProxyRememberPassword);
            // Repeated by hand because setChecked emits toggled only when the state changes.
            cbUseProxyChange();
        } else {
            MasterFTPServerName = ServerName();
            MasterFTPUserName = UserName();
            // Without the tick an empty string is stored, which also wipes a password remembered
            // earlier. The typed one stays in the edit, so whoever needs it for the connection
            // must take it from Password() and not from the setting.
            MasterFTPPassword = cbRememberPassword->isChecked() ? Password() : std::string();
            MasterFTPRememberPassword = cbRememberPassword->isChecked();
            MasterFTPRemoteDir = RemoteDir();
            MasterFTPPassiveMode = PassiveMode();
            MasterFTPProxyUse = UseProxy();
            // The proxy values are stored even when the proxy is off, so they are there again when
            // the box is ticked later.
            MasterFTPProxyServerName = ProxyServerName();
            MasterFTPProxyUserName = ProxyUserName();
            MasterFTPProxyPassword = cbProxyRememberPassword->isChecked() ? ProxyPassword() : std::string();
            MasterFTPProxyRememberPassword = cbProxyRememberPassword->isChecked();
        }
    })();
}

// Only enables or disables; the texts stay, so unticking and ticking the box loses nothing. The
// casts give the list one element type, which could not be deduced from labels, edits and a check
// box.
void TfrmFTPOptions::cbUseProxyChange()
{
    const bool Use = cbUseProxy->isChecked();
    for (QWidget* Control : {static_cast<QWidget*>(lblProxyServerName), static_cast<QWidget*>(lblProxyUserName),
                             static_cast<QWidget*>(lblProxyPassword), static_cast<QWidget*>(edProxyServerName),
                             static_cast<QWidget*>(edProxyUserName), static_cast<QWidget*>(edProxyPassword),
                             static_cast<QWidget*>(cbProxyRememberPassword)})
        Control->setEnabled(Use);
}

void TfrmFTPOptions::edServerNameChangeTracking()
{
    UpdateNextEnabled();
}

// The trimmed name decides: "   " keeps Next off and "   h" turns it on. Trimming serves the test
// alone, and ServerName() still returns the blanks. With no callback set nothing happens.
void TfrmFTPOptions::UpdateNextEnabled()
{
    if (OnSetNextEnabled)
        OnSetNextEnabled(this, !TrimText(ServerName()).empty());
}

// Entries 3, 5, 6 and 7 each serve both the server and the proxy group, so changing one of them
// changes two controls.
void TfrmFTPOptions::ChangeLanguage()
{
    Guarded([&] {
        const TLanguageSection& S = Lang::MasterFTPOptions;
        // The blanks around the group title are added here and are not part of the language text.
        gbFTP->setTitle(ToQString(" " + S[2] + " "));
        lblServerName->setText(ToQString(S[3]));
        lblProxyServerName->setText(ToQString(S[3]));
        cbPassiveMode->setText(ToQString(S[4]));
        lblUserName->setText(ToQString(S[5]));
        lblProxyUserName->setText(ToQString(S[5]));
        lblPassword->setText(ToQString(S[6]));
        lblProxyPassword->setText(ToQString(S[6]));
        cbRememberPassword->setText(ToQString(S[7]));
        cbProxyRememberPassword->setText(ToQString(S[7]));
        lblRemoteDir->setText(ToQString(S[8]));
        gbProxy->setTitle(ToQString(" " + S[9] + " "));
        cbUseProxy->setText(ToQString(S[10]));
    })();
}

// Returns the text exactly as typed, with an optional port and any blanks around it; splitting and
// trimming are left to the caller.
std::string TfrmFTPOptions::ServerName() const
{
    return edServerName->text().toStdString();
}
std::string TfrmFTPOptions::UserName() const
{
    return edUserName->text().toStdString();
}
// Independent of the remember box, so a password that is not to be stored can still be used for
// this run.
std::string TfrmFTPOptions::Password() const
{
    return edPassword->text().toStdString();
}
std::string TfrmFTPOptions::RemoteDir() const
{
    return edRemoteDir->text().toStdString();
}
bool TfrmFTPOptions::PassiveMode() const
{
    return cbPassiveMode->isChecked();
}
bool TfrmFTPOptions::UseProxy() const
{
    return cbUseProxy->isChecked();
}
// This and the next two return their text even when the proxy is switched off, so ask UseProxy()
// first.
std::string TfrmFTPOptions::ProxyServerName() const
{
    return edProxyServerName->text().toStdString();
}
std::string TfrmFTPOptions::ProxyUserName() const
{
    return edProxyUserName->text().toStdString();
}
std::string TfrmFTPOptions::ProxyPassword() const
{
    return edProxyPassword->text().toStdString();
}
