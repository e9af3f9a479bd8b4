// The welcome page of the analysis wizard and the finish page of both analysis wizards.
#pragma once

#include <QWidget>

#include <cstdint>

class QLabel;

class TfrmMasterWelcome : public QWidget
{
    Q_OBJECT

public:
    explicit TfrmMasterWelcome(QWidget* AOwner = nullptr);
    void PrepareInfo();

    QLabel* imgMain;
    QLabel* lblInfo;
};

class TfrmMasterFinish : public QWidget
{
    Q_OBJECT

public:
    explicit TfrmMasterFinish(QWidget* AOwner = nullptr);
    // The counts found on the drive; AStopped: the user stopped the job, which the page says.
    void PrepareInfo(int32_t ADriveNumber, bool AShowDrives, bool AStopped = false);

    QLabel* lblInfo;
    QLabel* lblStopped;
    QWidget* laDrives;
    QLabel* lblDrivesFound;
    QLabel* lblFoldersFound;
    QLabel* lblFilesFound;
};
