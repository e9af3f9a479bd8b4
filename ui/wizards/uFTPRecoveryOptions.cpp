// The FTP recovery options page.
#include "uFTPRecoveryOptions.h"

#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uInterfaceFunc.h"
#include "uSaveOptions.h"

#include <QCheckBox>
#include <QLineEdit>

// Shows the two FTP recovery options and the one-character replacement field, and copies them to
// and from the MasterRecovery globals. PrepareInfo sets the captions and then loads the globals;
// ApplySettings(false) writes the controls back. The replacement field is enabled only while its
// check box is ticked, and its events pass through eventFilter first.
TfrmFTPRecoveryOptions::TfrmFTPRecoveryOptions(QWidget* AOwner) : QWidget(AOwner)
{
    setObjectName("frmFTPRecoveryOptions");
    resize(680, 376);
    cbRestoreFolders = new QCheckBox("Restore folders structure", this);
    cbRestoreFolders->setObjectName("cbRestoreFolders");
    cbRestoreFolders->setGeometry(24, 142, 161, 19);
    cbRestoreFolders->setChecked(true);
    cbReplaceSymbols = new QCheckBox("Replace all unknown symbols in filename with", this);
    cbReplaceSymbols->setObjectName("cbReplaceSymbols");
    cbReplaceSymbols->setGeometry(24, 174, 273, 19);
    edUnknownSymbols = new QLineEdit("_", this);
    edUnknownSymbols->setObjectName("edUnknownSymbols");
    edUnknownSymbols->setGeometry(305, 173, 24, 22);
    edUnknownSymbols->setAlignment(Qt::AlignCenter);
    edUnknownSymbols->setEnabled(false);
    edUnknownSymbols->installEventFilter(this);
    connect(cbReplaceSymbols, &QCheckBox::toggled, this, [this] { cbReplaceSymbolsChange(); });
}

// Returning true swallows the event before the field sees it; whatever FilterUnknownSymbolKey does
// not claim takes the normal Qt path.
bool TfrmFTPRecoveryOptions::eventFilter(QObject* AObject, QEvent* AEvent)
{
    if (AObject == edUnknownSymbols && FilterUnknownSymbolKey(edUnknownSymbols, AEvent))
        return true;
    return QWidget::eventFilter(AObject, AEvent);
}

void TfrmFTPRecoveryOptions::PrepareInfo()
{
    ChangeLanguage();
    ApplySettings(true);
}

void TfrmFTPRecoveryOptions::ApplySettings(bool ToForm)
{
    Guarded([&] {
        if (ToForm) {
            cbRestoreFolders->setChecked(MasterRecoveryFolders);
            cbReplaceSymbols->setChecked(MasterRecoveryReplaceSymbols);
            // Called directly because setChecked emits toggled only on a change: a box already
            // clear that is loaded as clear would leave the field's state untouched.
            cbReplaceSymbolsChange();
            const QString Symbols = QString::fromStdString(MasterRecoveryUnknownSymbols);
            // An empty saved value leaves the field as it was, and only the first character of a
            // longer one is taken, so "_-" loads as "_".
            if (!Symbols.isEmpty())
                edUnknownSymbols->setText(Symbols.left(1));
        } else {
            MasterRecoveryFolders = cbRestoreFolders->isChecked();
            MasterRecoveryReplaceSymbols = cbReplaceSymbols->isChecked();
            MasterRecoveryUnknownSymbols = edUnknownSymbols->text().toStdString();
        }
    })();
}

void TfrmFTPRecoveryOptions::cbReplaceSymbolsChange()
{
    edUnknownSymbols->setEnabled(cbReplaceSymbols->isChecked());
    // Loading settings while the page is hidden must not move the focus.
    if (isVisible() && edUnknownSymbols->isEnabled())
        edUnknownSymbols->setFocus();
}

void TfrmFTPRecoveryOptions::ChangeLanguage()
{
    Guarded([&] {
        cbRestoreFolders->setText(QString::fromStdString(Lang::MasterZIPOptions[3]));
        cbReplaceSymbols->setText(QString::fromStdString(Lang::MasterZIPOptions[4]));
        FitControlWidth(cbRestoreFolders, 14, 0);
        FitControlWidth(cbReplaceSymbols, 14, 0);
        // QRect::right() is x + width - 1, hence the + 1, and 8 is the gap. With x 24 and width
        // 273 this gives 296 + 1 + 8 = 305. It has to follow FitControlWidth, which sets the width
        // used here.
        edUnknownSymbols->move(cbReplaceSymbols->geometry().right() + 1 + 8, edUnknownSymbols->y());
    })();
}
