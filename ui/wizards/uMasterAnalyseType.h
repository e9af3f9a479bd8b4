// The analysis type page of the analysis wizard: a fast scan of the file systems the drive is
// known to hold, or a full analysis that searches the whole drive for the chosen file systems
// and, when asked, for files by their signatures. Defaults come from what is known of the drive.
#pragma once

#include "e_uTypes.h"

#include <QWidget>

#include <array>
#include <cstdint>
#include <functional>

class QCheckBox;
class QLabel;
class QRadioButton;

// The fourteen file-system boxes in the order of TPartRecAnalyseType, then the deep box.
constexpr size_t cAnalyseTypeBoxCount = 15;

class TfrmMasterAnalyseType : public QWidget
{
    Q_OBJECT

public:
    explicit TfrmMasterAnalyseType(QWidget* AOwner = nullptr);

    void PrepareInfo(int32_t ADriveNumber, bool SelectFullAnalyse);
    // The choice: a fast scan gives FullAnalyse False and the empty set.
    TPartRecAnalyseInfo PartRecAnalyseInfo() const;
    // True when the engine has the search of that member (the partition search of a file system,
    // the signature search); the boxes of the others stay disabled and unchecked.
    static bool IsAnalyseTypeAvailable(TPartRecAnalyseType AType);

    std::function<void(QObject* Sender, bool AEnabled)> OnSetNextEnabled;

    QLabel* lblDisk;
    QRadioButton* rbFast;
    QRadioButton* rbFull;
    // By TPartRecAnalyseType: cbFAT .. cbHikvision, cbDeep.
    std::array<QCheckBox*, cAnalyseTypeBoxCount> cbTypes{};
    QCheckBox* cbDeep;
    QLabel* lblInfo;

    void rbAnalyseTypeChange();
    void cbAnalyseTypeChange();

private:
    void ChangeLanguage();
    void SetDefaultSystems();
    void UpdateControls();
    void UpdateNextEnabled();

    int32_t FDriveNumber = -1;
};

// The member whose box stands for a file system (atDeep for none).
TPartRecAnalyseType AnalyseTypeOfSystem(TFileSystem AFileSystem);
