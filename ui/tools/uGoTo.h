// The go-to dialog of the hex views: a position, its unit (byte, sector, line), hexadecimal or
// decimal, from the start or from the view. The reading and writing of the position text are
// plain routines; the dialog only wires them to its controls. The last accepted values are
// remembered for the next call.
#pragma once

#include <QDialog>

#include <cstdint>
#include <string>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTimer;

enum TGotoType : uint8_t
{
    gtByte,
    gtSector,
    gtLine
};
enum TGotoOffsetType : uint8_t
{
    gotAbsolute,
    gotRelative
};

// The locale's thousands separator (empty when it has none).
std::string GotoThousandsSeparator();
// The position as the edit box shows it: upper-case hexadecimal without leading zeros (a negative
// value as its 16-digit two's complement), or decimal with a minus sign.
std::string GotoPositionText(int64_t APosition, bool AHexMode);
// The edit box's text read back: separators and blanks dropped, empty as 0, hexadecimal through
// HexToInt64, decimal as a signed 64-bit integer. False leaves APosition unchanged.
bool ParseGotoPosition(const std::string& AText, bool AHexMode, int64_t& APosition);
// Whether a typed character may enter the edit box.
bool GotoCharAccepted(char16_t AChar, bool AHexMode);
// The change of the position by the Up (AUp) or Down arrow, with or without Ctrl.
int64_t GotoArrowStep(bool AUp, bool ACtrl, bool AHexMode);

class TfGoTo : public QDialog
{
    Q_OBJECT

public:
    explicit TfGoTo(QWidget* AParent = nullptr);

    bool HexMode() const;
    void SetHexMode(bool AValue);
    int64_t Position() const { return FPosition; }
    void SetPosition(int64_t AValue);
    TGotoType GotoType() const;
    void SetGotoType(TGotoType AValue);
    TGotoOffsetType OffsetType() const;
    void SetOffsetType(TGotoOffsetType AValue);
    bool PositionError() const { return FPositionError; }

    QLabel* lblPosition;
    QLineEdit* edPosition;
    QComboBox* cmbBytes;
    QCheckBox* cbHex;
    QRadioButton* rbAbsolute;
    QRadioButton* rbRelative;
    QPushButton* btnGo;
    QPushButton* btnCancel;
    QTimer* tmrUpdatePosition;

    void btnGoClick();
    void cbHexChange();
    void edPositionChangeTracking();
    void tmrUpdatePositionTimer();

protected:
    bool eventFilter(QObject* AObject, QEvent* AEvent) override;
    void showEvent(QShowEvent* AEvent) override;

private:
    void ChangeLanguage();
    void SetPositionError(bool AValue);
    void UpdatePosition();

    int64_t FPosition = 0;
    bool FPositionError = false;
};

// Shows the dialog modally with the remembered values; True with the accepted values after OK,
// False at once while a go-to dialog is open, and False after Cancel (nothing remembered).
bool ShowGoTo(int64_t& APosition, TGotoType& AGotoType, TGotoOffsetType& AOffsetType);
// The dialog while ShowGoTo shows it, else nullptr.
TfGoTo* GoToDialog();
// Forgets the remembered values (start of the program; tests).
void ResetGoToMemory();
