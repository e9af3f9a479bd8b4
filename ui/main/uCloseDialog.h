// The close dialog: a confirmation with a check box against asking again, bound to a Boolean
// setting. The main window asks with it before it closes and warns with it before the RAID wizard
// opens for a RAID whose layout is not complete.
#pragma once

#include "uInterfaceFunc.h"

#include <QDialog>

#include <string>

class QCheckBox;
class QLabel;
class QPushButton;

class TfCloseDialog : public QDialog
{
    Q_OBJECT

public:
    static constexpr int32_t cClientWidth = 380;
    static constexpr int32_t cClientHeight = 132;
    static constexpr int32_t cButtonsHeight = 46;
    static constexpr int32_t cOkLeft = 196;
    static constexpr int32_t cCancelLeft = 288;
    static constexpr int32_t cButtonWidth = 80;
    static constexpr int32_t cButtonHeight = 26;
    static constexpr int32_t cCheckBoxMargin = 14;
    // The pictures: 0 information, 1 confirmation.
    static constexpr int32_t cPictureInformation = 0;
    static constexpr int32_t cPictureConfirmation = 1;

    explicit TfCloseDialog(QWidget* AOwner = nullptr);
    ~TfCloseDialog() override;

    QLabel* imgMain;
    QLabel* lblMain;
    QWidget* laButtons;
    QWidget* reButtons;
    QCheckBox* cbDontAsk;
    QPushButton* btnOk;
    QPushButton* btnCancel;

    // mtConfirmation shows the confirmation picture, every other type the information picture.
    void SetDlgType(TMsgDlgType ADlgType);
    // OK shows when the set has OK, Cancel when it has Cancel; without Cancel, OK takes its place.
    void SetButtons(TMsgDlgButtons AButtons);
    void SetText(const QString& AText);
    // The check box is widened to its text; a long text widens the dialog.
    void SetCheckBoxText(const QString& AText);
    bool CheckBoxChecked() const;
    void SetCheckBoxChecked(bool AValue);
    int32_t PictureIndex() const { return FPictureIndex; }

    void FitWidth();

protected:
    void resizeEvent(QResizeEvent* AEvent) override;

private:
    void PlaceBottom();
    int32_t FPictureIndex = cPictureInformation;
};

// Shows the dialog modally over AOwner and returns its modal result (1 OK, 2 Cancel, also for the
// close box); for OK, AFlag receives the check box, which started as AFlag. 0 at once when a close
// dialog is open already, and 0 after an error.
int32_t ShowCloseDialog(QWidget* AOwner, TMsgDlgType ADlgType, TMsgDlgButtons AButtons, const std::string& AText,
                        const std::string& ACheckBoxText, bool& AFlag);
// True while a close dialog is shown.
bool IsCloseDialogShowing();
