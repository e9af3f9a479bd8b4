#include "uDiskTools.h"

#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "uChangeFirstCluster.h"
#include "uHexViewer.h"
#include "uImageSearch.h"
#include "uProperties.h"

#include <QPointer>

namespace {

class TImageSearch : public TImageSearchFrame
{
public:
    explicit TImageSearch(QWidget* AOwner) : FFrame(new TfrmImageSearch(AOwner)) {}
    ~TImageSearch() override { delete FFrame.data(); }
    QWidget* Widget() override { return FFrame.data(); }
    void SetIconIndex(int32_t AIconIndex) override
    {
        if (FFrame)
            FFrame->SetIconIndex(AIconIndex);
    }
    void SetMoving(bool AMoving) override
    {
        if (FFrame)
            FFrame->SetMoving(AMoving);
    }

private:
    QPointer<TfrmImageSearch> FFrame;
};

} // namespace

void TDiskTools::ShowHexViewer(const THexViewerInfo& AInfo, int64_t AOffset)
{
    ::ShowHexViewer(AInfo, AOffset);
}

void TDiskTools::SetFileLocationCallback(std::function<std::string(const TFile& AFile)> AHandler)
{
    SetHexViewerFileLocation(std::move(AHandler));
}

bool TDiskTools::ShowProperties(const TPropertiesInfo& AInfo, bool ACanEdit)
{
    return ::ShowProperties(AInfo, ACanEdit);
}

bool TDiskTools::CanChangeFirstCluster(int32_t AFileIndex)
{
    return ::CanChangeFirstCluster(AFileIndex);
}

int32_t TDiskTools::ShowChangeFirstCluster(TFile& AFile, bool ADontShow, bool AChangePreview)
{
    return ::ShowChangeFirstCluster(&AFile, ADontShow, AChangePreview);
}

void TDiskTools::SetFirstClusterChangedCallback(std::function<void()> AHandler)
{
    OnFirstClusterChanged = std::move(AHandler);
}

void TDiskTools::InstallEngineHooks()
{
    if (General != nullptr)
        General->Hooks.ShowChangeFirstCluster = [](TFile& AFile, bool ACanReuseAnswer, bool ANotifyChange) {
            return ::ShowChangeFirstCluster(&AFile, ACanReuseAnswer, ANotifyChange);
        };
}

std::unique_ptr<TImageSearchFrame> TDiskTools::CreateImageSearch(QWidget* AOwner)
{
    return std::make_unique<TImageSearch>(AOwner);
}

TDiskTools& DiskTools()
{
    static TDiskTools Instance;
    return Instance;
}
