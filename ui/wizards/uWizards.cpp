// The analysis and recovery wizards as the program's wizard service.
#include "uWizards.h"

#include "e_uGlobals.h"
#include "uAnalyseMaster.h"
#include "uDeepAnalyseMaster.h"
#include "uRecoveryMaster.h"
#include "uRename.h"

// Each call to the service goes on to a free function of the same name in the global namespace, so
// this class holds no wizard state of its own. InstallEngineHooks differs: it sets the global
// OnShowRename callback and opens nothing itself.
bool TWizards::ShowAnalyseMaster(TTreeViewItem* AItem, TAnalyseChosenObject& AObject,
                                 TAnalyseMasterAddCustomFolder AOnAddCustomFolder,
                                 TAnalyseMasterSelectMyComputer AOnSelectMyComputer,
                                 TAnalyseMasterGetSelectedDrive AOnGetSelectedDrive,
                                 TAnalyseMasterMountImage AOnMountImage, bool ASelectFullAnalyse)
{
    // The leading :: is needed here and in the calls below: the bare name would find the member
    // itself, which would call itself without end. The callbacks are moved on, so they must not be
    // used after the call.
    return ::ShowAnalyseMaster(AItem, AObject, std::move(AOnAddCustomFolder), std::move(AOnSelectMyComputer),
                               std::move(AOnGetSelectedDrive), std::move(AOnMountImage), ASelectFullAnalyse);
}

bool TWizards::IsAnalyseMasterVisible()
{
    return ::IsAnalyseMasterVisible();
}

void TWizards::AnalyseMasterDriveAdded(int32_t ADriveNumber)
{
    ::AnalyseMasterDriveAdded(ADriveNumber);
}

void TWizards::AnalyseMasterDriveDeleted(int32_t ADriveNumber)
{
    ::AnalyseMasterDriveDeleted(ADriveNumber);
}

bool TWizards::ShowDeepAnalyseMaster(int32_t ADriveNumber, TOnChangeAnalysingStatus AOnChangeAnalysingStatus)
{
    return ::ShowDeepAnalyseMaster(ADriveNumber, std::move(AOnChangeAnalysingStatus));
}

bool TWizards::IsDeepAnalyseMasterVisible()
{
    return ::IsDeepAnalyseMasterVisible();
}

void TWizards::ShowRecoveryMaster(TOnGetRecoveryFiles AOnGetRecoveryFiles)
{
    ::ShowRecoveryMaster(std::move(AOnGetRecoveryFiles));
}

bool TWizards::IsRecoveryMasterVisible()
{
    return ::IsRecoveryMasterVisible();
}

void TWizards::RecoveryMasterSystemIconsRefresh()
{
    ::RecoveryMasterSystemIconsRefresh();
}

void TWizards::InstallEngineHooks()
{
    // The lambda captures nothing, so it does not depend on the life of this object.
    OnShowRename = [](bool AIsFolder, std::string& AFileName) { return ShowRename(AIsFolder, AFileName); };
}

TWizards& Wizards()
{
    // Built on the first call, so it is ready even for code that runs before main.
    static TWizards Instance;
    return Instance;
}
