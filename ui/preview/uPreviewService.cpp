/*
 * Offers the preview to the main window through the service interfaces: a pane that wraps one
 * preview frame, and a service that forwards the queue, pause and full-screen calls. Both reach
 * the request holder through Holder(), which makes it when needed, so no start-up call is
 * required. The pane hands the holder's address to its frame, so the holder has to outlive the
 * panes.
 */
#include "uPreviewService.h"

#include "uPreview.h"
#include "uPreviewFrame.h"

#include <QPointer>

namespace {

// CreatePreview runs at each use, which relies on it leaving an existing holder in place. The
// reference should not be kept across FreeEnginePreview.
TPreview& Holder()
{
    CreatePreview();
    return *PreviewHolder;
}

class TEnginePreviewPane : public TPreviewPane
{
public:
    explicit TEnginePreviewPane(QWidget* AOwner) : FFrame(new TfrmPreview(AOwner, &Holder())) {}
    // The frame has two owners, this pane and its Qt parent. If the parent goes first, the
    // QPointer is null and the delete does nothing; the other methods use the frame without a test
    // and must not be called after that.
    ~TEnginePreviewPane() override { delete FFrame.data(); }

    QWidget* Widget() override { return FFrame; }
    void SetOnClose(std::function<void()> AHandler) override
    {
        // The wrapper drops the sender and tests the handler, since calling an empty std::function
        // would throw.
        FFrame->OnClose = [AHandler](QObject*) {
            if (AHandler)
                AHandler();
        };
    }
    void SetOnGetFileLocation(TOnGetFileLocation AHandler) override
    {
        FFrame->SetOnGetFileLocation(std::move(AHandler));
    }
    void SelChanging() override { FFrame->SelChanging(); }
    void DoBeforeModalForm() override { FFrame->DoBeforeModalForm(); }
    void ClearPreview() override { FFrame->ClearPreview(); }
    void PreviewFile(int32_t AFileIndex, bool ARecoveryList) override
    {
        FFrame->PreviewFile(AFileIndex, ARecoveryList);
    }
    bool IsRecoveryListPreview() override { return FFrame->IsRecoveryListPreview(); }
    void ChangeLanguage() override { FFrame->ChangeLanguage(); }

private:
    QPointer<TfrmPreview> FFrame;
};

class TEnginePreviewService : public TPreviewService
{
public:
    std::unique_ptr<TPreviewPane> CreatePreviewPane(QWidget* AOwner) override
    {
        return std::make_unique<TEnginePreviewPane>(AOwner);
    }
    void PausePreview() override { Holder().PausePreview(); }
    void PauseThumbnails() override { Holder().PauseThumbnails(); }
    void ResumePreview() override { Holder().ResumePreview(); }
    void ResumeThumbnails() override { Holder().ResumeThumbnails(); }
    void AddThumbnails(const std::vector<int32_t>& AFileIndexes, bool AToBegin) override
    {
        Holder().AddThumbnails(AFileIndexes, AToBegin);
    }
    void ClearThumbnails() override { Holder().ClearThumbnails(); }
    void SetOnThumbnailsUpdated(std::function<void()> AHandler) override
    {
        Holder().SetOnThumbnailsUpdated(std::move(AHandler));
    }
    void ShowPreviewFullScreen(int32_t AFileIndex, TOnGetFileLocation AOnGetFileLocation) override
    {
        ::ShowPreviewFullScreen(AFileIndex, std::move(AOnGetFileLocation), &Holder());
    }
    // The leading :: picks the free function; without it the method would call itself without end.
    bool IsPreviewFullScreenVisible() override { return ::IsPreviewFullScreenVisible(); }
    void UpdatePreviewFullScreen() override { ::UpdatePreviewFullScreen(); }
    void RefreshPreviewFullScreenIcons() override { ::RefreshPreviewFullScreenIcons(); }
    void SetOnDetailsReceived(TOnDetailsReceived AHandler) override
    {
        Holder().SetOnDetailsReceived(std::move(AHandler));
    }
    void GetDetails(int32_t AFileIndex) override { Holder().GetDetails(AFileIndex); }
};

} // namespace

TPreviewService& EnginePreviewService()
{
    // Built at the first call. The service has no fields of its own, so it stays usable after the
    // holder is freed and made again.
    static TEnginePreviewService Service;
    return Service;
}

void FreeEnginePreview()
{
    FreePreview();
}
