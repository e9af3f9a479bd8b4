// The Program Settings dialog: the close question, the colour of encrypted or compressed NTFS
// files, three options of the wizards, the hex part of the preview, and the hex viewer's font size
// and hint, each bound to its setting; the settings change only on OK.
#pragma once

#include <QDialog>

#include <cstdint>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QWidget;

class TfSettings : public QDialog
{
    Q_OBJECT

public:
    static constexpr int32_t cClientWidth = 420;
    static constexpr int32_t cClientHeight = 272;
    static constexpr int32_t cButtonsHeight = 46;

    explicit TfSettings(QWidget* AOwner = nullptr);
    ~TfSettings() override;

    QTabWidget* tcMain;
    QWidget* tiMain;
    QWidget* tiMaster;
    QWidget* tiPreview;
    QWidget* tiHex;
    QCheckBox* cbDontAskOnClose;
    QCheckBox* cbEncryptedInColor;
    QCheckBox* cbContextMenu;
    QCheckBox* cbMasterShowOnStartup;
    QCheckBox* cbMasterRemember;
    QCheckBox* cbMasterAutoclose;
    QCheckBox* cbPreviewHex;
    QLabel* lblHexFontSize;
    QComboBox* cmbHexFontSize;
    QCheckBox* cbHexHint;
    QButtonGroup* SettingsHexHint;
    QRadioButton* rbHexHintDecimal;
    QRadioButton* rbHexHintHex;
    QRadioButton* rbHexHintDecimalHex;
    QWidget* laButtons;
    QFrame* lnButtons;
    QPushButton* btnOk;
    QPushButton* btnCancel;

    // The state of the context-menu box when the dialog was made.
    bool FContextMenu = false;

    void ChangeLanguage();
    // AToForm True: the boxes from the settings; False: the settings from the boxes.
    void ApplySettings(bool AToForm);
    // The hint choices are enabled exactly while Show hint is checked.
    void UpdateHintOptions();
    void btnOkClick();
};

// Shows the dialog modally: True when it was closed with OK; False at once while it is open
// already, and after an error.
bool ShowSettings();
bool IsSettingsShowing();
