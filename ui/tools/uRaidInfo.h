// The modal dialog of one RAID member: where its data begins on its disk (the offset) and how long
// it is (the size), both entered in a chosen unit and answered in bytes.
#pragma once

#include <QDialog>

#include <cstdint>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

class TfRaidInfo : public QDialog
{
public:
    explicit TfRaidInfo(QWidget* AOwner);

    // The member's drive; -1 (or any number outside the drive list) for a missing member.
    int32_t DriveNumber = -1;
    // The numbers shown, read in the fields' units: bytes, or -1 while the field holds no valid
    // value (not a number, negative, or too large in bytes).
    int64_t Offset() const;
    int64_t Size() const;
    // Shows the number (a byte count while the unit is Byte) without converting it.
    void SetOffset(int64_t AValue);
    void SetSize(int64_t AValue);
    // Some field holds no valid value: OK does nothing and is disabled.
    bool HasError() const { return FError || FSizeError; }

    QLabel* lblOffset = nullptr;
    QLineEdit* edOffset = nullptr;
    QComboBox* cmbOffsetType = nullptr;
    QLabel* lblSize = nullptr;
    QLineEdit* edSize = nullptr;
    QComboBox* cmbSizeType = nullptr;
    QLabel* lblAttention = nullptr;
    QPushButton* btnReset = nullptr;
    QPushButton* btnOk = nullptr;
    QPushButton* btnCancel = nullptr;

protected:
    void showEvent(QShowEvent* AEvent) override;
    bool eventFilter(QObject* AWatched, QEvent* AEvent) override;

private:
    void FormCreate();
    void ChangeLanguage();
    void btnOkClick();
    void btnResetClick();
    void edChangeTracking(bool AOffset);
    int64_t GetDiskSize() const;
    int64_t UnitBytes(int32_t AUnit) const;
    int64_t ToBytes(int64_t AValue, const QComboBox* AUnit) const;
    static void SetEditError(QLineEdit* AEdit, bool AError);
    void UpdateState();
    void UpdateEnabled();

    int64_t FOffset = 0;
    int64_t FSize = 0;
    bool FError = false;
    bool FSizeError = false;
    bool FUpdating = false;
};

// Opens the dialog for the member; on OK the offset and size (bytes) are written back and the
// answer is True. False at once while the dialog is open already.
bool ShowRaidDiskOptions(int32_t ADriveNumber, int64_t& AOffset, int64_t& ASize);
