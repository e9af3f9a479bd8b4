#include "uDiskTools.h"

#include "uHexViewer.h"
#include "uImageSearch.h"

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

std::unique_ptr<TImageSearchFrame> TDiskTools::CreateImageSearch(QWidget* AOwner)
{
    return std::make_unique<TImageSearch>(AOwner);
}

TDiskTools& DiskTools()
{
    static TDiskTools Instance;
    return Instance;
}
