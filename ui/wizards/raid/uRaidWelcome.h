// The first two pages of the RAID constructor wizard: the welcome picture with the option that
// opens the wizard after every start of the program, and the choice of the method (search fully
// automatically, search among vendors' layouts, build by hand, or complete a RAID that the metadata
// detection found, listed with its details).
#pragma once

#include "e_uTypes.h"

#include <QWidget>

#include <cstdint>

class QCheckBox;
class QLabel;
class QRadioButton;
class TListBox;
class TTreeView;

class TfrmRaidWelcome : public QWidget
{
    Q_OBJECT

public:
    explicit TfrmRaidWelcome(QWidget* AOwner = nullptr);

    void PrepareInfo();

    QCheckBox* cbShowOnStartup = nullptr;
    QLabel* imgMain = nullptr;

protected:
    void resizeEvent(QResizeEvent* AEvent) override;
    void paintEvent(QPaintEvent* AEvent) override;

private:
    void ShowPicture();
};

enum TRaidAnalyseType : uint8_t
{
    ratSearchAuto,
    ratSearchVendor,
    ratBuildManual,
    ratAutodetected
};

class TfrmRaidAnalyseType : public QWidget
{
    Q_OBJECT

public:
    explicit TfrmRaidAnalyseType(QWidget* AOwner = nullptr);

    void PrepareInfo();
    TRaidAnalyseType RaidAnalyseType() const;
    void SetRaidAnalyseType(TRaidAnalyseType AValue);
    // The layout of the autodetected RAID chosen in the list (in the drive list); nil for none.
    PRaidInfo AutodetectedRaid() const;

    QRadioButton* rbSearchAuto = nullptr;
    QRadioButton* rbSearchVendor = nullptr;
    QRadioButton* rbBuildManual = nullptr;
    QRadioButton* rbAutodetected = nullptr;
    QWidget* laAutodetected = nullptr;
    TListBox* lbAutodetected = nullptr;
    TTreeView* tvAutodetected = nullptr;
    QLabel* lblInfo = nullptr;

private:
    void ChangeLanguage();
    void FillAutodetected();
    void ShowAutodetectedRaid(int32_t ADriveNumber);
    void rbChange();
    void UpdateInfo();
};
