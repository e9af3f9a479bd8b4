// The analysis and recovery wizards as the program's wizard service.
#pragma once

#include "uServices.h"

class TWizards : public TWizardsService
{
public:
    bool ShowAnalyseMaster(TTreeViewItem* AItem, TAnalyseChosenObject& AObject,
                           TAnalyseMasterAddCustomFolder AOnAddCustomFolder,
                           TAnalyseMasterSelectMyComputer AOnSelectMyComputer,
                           TAnalyseMasterGetSelectedDrive AOnGetSelectedDrive, TAnalyseMasterMountImage AOnMountImage,
                           bool ASelectFullAnalyse) override;
    bool IsAnalyseMasterVisible() override;
    void AnalyseMasterDriveAdded(int32_t ADriveNumber) override;
    void AnalyseMasterDriveDeleted(int32_t ADriveNumber) override;
    bool ShowDeepAnalyseMaster(int32_t ADriveNumber, TOnChangeAnalysingStatus AOnChangeAnalysingStatus) override;
    bool IsDeepAnalyseMasterVisible() override;
    void ShowRecoveryMaster(TOnGetRecoveryFiles AOnGetRecoveryFiles) override;
    bool IsRecoveryMasterVisible() override;
    void RecoveryMasterSystemIconsRefresh() override;
    // Makes the rename dialog the one through which the name correction asks.
    void InstallEngineHooks();
};

// The program's one instance.
TWizards& Wizards();
