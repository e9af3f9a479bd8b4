// The ZIP options page of the recovery wizard: the archive file, the compression, a password, a
// split into volumes of a chosen size, the folder structure and the replacement of characters
// that names may not contain; and the checks before the wizard goes on (the archive can be made,
// an old archive with all its volumes is replaced only after a confirmation, the source drives).
#pragma once

#include "e_uTypes.h"
#include "uSaveOptions.h"

#include <QWidget>

#include <cstdint>
#include <string>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

// The units of the volume size, as the unit list holds them.
enum TVolumeUnit : int32_t
{
    vuBytes,
    vuKB,
    vuMB,
    vuGB
};

// The bytes a volume size stands for: the text up to its first blank, the thousands separators
// taken out, read as a number (with the decimal separator: a real number, rounded to the nearest,
// halves to even) times the unit (steps of 1024; no unit counts as MB). 0 when it does not parse,
// is not positive or does not fit.
int64_t ParseVolumeSize(const std::string& AText, int32_t AUnit, const std::string& ADecimalSeparator,
                        const std::string& AThousandSeparator);

class TfrmZIPOptions : public QWidget
{
    Q_OBJECT

public:
    explicit TfrmZIPOptions(QWidget* AOwner = nullptr);

    void PrepareInfo();
    void PostInfo();
    void ApplySettings(bool ToForm);
    bool CanProcess(const TRecoveryFiles& AFiles);

    std::string FileName() const;
    TZIPCompressionMethod CompressionMethod() const;
    int64_t VolumeSize() const;
    std::string Password() const;

    void btnPathClick();
    void cmeVolumesChange(int AIndex);
    void UpdateEnabled();
    // The save dialog; tests put their own in its place.
    std::function<bool(std::string& AFileName)> OnSaveDialog;

    TOnSetNextEnabled OnSetNextEnabled;

    QWidget* laAdditional;
    QCheckBox* cbPassword;
    QLineEdit* edPassword;
    QCheckBox* cbVolumes;
    QComboBox* cmeVolumes;
    QComboBox* cmbVolumesType;
    QLabel* lblPath;
    QLineEdit* edPath;
    QPushButton* btnPath;
    QCheckBox* cbRestoreFolders;
    QCheckBox* cbReplaceSymbols;
    QLineEdit* edUnknownSymbols;
    QLabel* lblCompression;
    QRadioButton* rbCompressionStore;
    QRadioButton* rbCompressionFast;
    QRadioButton* rbCompressionNormal;
    QRadioButton* rbCompressionBest;

protected:
    bool eventFilter(QObject* AObject, QEvent* AEvent) override;

private:
    void FillSizeLists();
};
