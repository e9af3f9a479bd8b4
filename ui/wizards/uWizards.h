// The analysis wizards as the program's wizard service. The recovery wizard is not part of the
// program yet: its routines answer neutrally.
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
    void ShowRecoveryMaster(TOnGetRecoveryFiles) override {}
    bool HasRecoveryMaster() const override { return false; }
    bool IsRecoveryMasterVisible() override { return false; }
    void RecoveryMasterSystemIconsRefresh() override {}
};

// The program's one instance.
TWizards& Wizards();
