// The first page of the recovery wizard, where the user chooses where the files go (a folder of
// a local disk or a ZIP archive), and the picture of the chosen kind in the wizard's header, which
// cross-fades to the next kind in 0.3 seconds.
#pragma once

#include "e_uTypes.h"

#include <QPixmap>
#include <QWidget>

#include <array>
#include <functional>

class QCheckBox;
class QLabel;
class QRadioButton;
class QVariantAnimation;

class TfrmCheckRecoverType : public QWidget
{
    Q_OBJECT

public:
    explicit TfrmCheckRecoverType(QWidget* AOwner = nullptr);

    void PrepareInfo(bool ShowRemember);
    void ApplySettings(bool ToForm);

    TRecoveryType RecoveryType() const { return FRecoveryType; }
    void SetRecoveryType(TRecoveryType AValue);
    // Whether a kind can be chosen: the FTP upload is not part of the program yet.
    static bool IsAvailable(TRecoveryType AType);
    // The kind a stored "Type" stands for (a value that cannot be chosen gives the folder).
    static TRecoveryType FromSetting(int32_t AValue);

    std::function<void(QObject* Sender)> OnTypeChanged;

    QWidget* laButtons;
    QRadioButton* rbSave;
    QRadioButton* rbCreateZIP;
    QRadioButton* rbUploadFTP;
    QLabel* lblComments;
    QCheckBox* cbRememberMyChoice;

private:
    void rbChange(QRadioButton* ASender);

    TRecoveryType FRecoveryType = rtSave;
};

class TRecoveryImage : public QWidget
{
    Q_OBJECT

public:
    enum TImageType : uint8_t
    {
        itCustom,
        itSave,
        itCreateZIP,
        itUploadFTP
    };
    static constexpr int cFadeMs = 300;

    explicit TRecoveryImage(QWidget* AOwner = nullptr);

    void SetRecoveryType(TRecoveryType Value, bool Animation);
    void SetBitmap(const QPixmap& Value, bool Animation);
    TImageType ImageType() const { return FImageType; }
    // The opacity of each kind's picture as drawn now (hidden pictures are 0).
    double Opacity(TImageType AType) const { return FOpacity[AType]; }
    bool IsShown(TImageType AType) const { return FVisible[AType]; }
    // The running cross-fades, which tests jump to their ends.
    QVariantAnimation* Animation(TImageType AType) const { return FAnimations[AType]; }
    // How many times a change of kind pumped the window's messages.
    int32_t PumpCount() const { return FPumpCount; }

protected:
    void paintEvent(QPaintEvent* AEvent) override;

private:
    void ShowType(bool Animation);
    void AnimationFinished(TImageType AType);

    std::array<QPixmap, 4> FImages;
    std::array<double, 4> FOpacity{};
    std::array<bool, 4> FVisible{};
    std::array<double, 4> FStopValue{};
    std::array<QVariantAnimation*, 4> FAnimations{};
    TImageType FImageType = itSave;
    int32_t FPumpCount = 0;
};

// The pictures of the three kinds, drawn at a size (device-independent pixels).
QPixmap RecoveryTypePicture(TRecoveryType AType, int ASize);
