// The disk tools as the program's service: the hex viewer, its file-location event, the
// properties dialog, the first-cluster chooser and the animated search icon. The tools whose windows are not built yet
// answer neutrally.
#pragma once

#include "uServices.h"

class TDiskTools : public TDiskToolsService
{
public:
    // The image wizard, the partition search and the virtual partitions are not built yet.
    bool HasTool(TDiskToolKind AKind) const override { return AKind == tkMountImage; }
    void ShowHexViewer(const THexViewerInfo& AInfo, int64_t AOffset) override;
    void SetFileLocationCallback(std::function<std::string(const TFile& AFile)> AHandler) override;
    bool ShowProperties(const TPropertiesInfo& AInfo, bool ACanEdit) override;
    int32_t ShowFindPartitions(int32_t) override { return -1; }
    int32_t ShowCreateVirtualPartition(int32_t) override { return -1; }
    void ShowSaveImage(const std::vector<int32_t>&) override {}
    bool IsSaveImageVisible() override { return false; }
    void SaveImageSystemIconsRefresh() override {}
    // The raw disk images chosen in the open dialog (several may be chosen); empty when cancelled or
    // while the dialog is open already. The virtual-machine kinds of the dialog are not built yet.
    std::vector<std::string> ShowMountImage() override;
    bool CanChangeFirstCluster(int32_t AFileIndex) override;
    int32_t ShowChangeFirstCluster(TFile& AFile, bool ADontShow, bool AChangePreview) override;
    void SetFirstClusterChangedCallback(std::function<void()> AHandler) override;
    std::unique_ptr<TImageSearchFrame> CreateImageSearch(QWidget* AOwner) override;

    // Makes the recovery writer ask the first-cluster chooser (the engine's General must exist).
    void InstallEngineHooks();

private:
    bool FMountImageOpen = false;
};

// The program's one instance.
TDiskTools& DiskTools();
