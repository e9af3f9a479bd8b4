/*
 * Passes the program's tool requests on to the free routines that show the hex viewer, the
 * properties and the first-cluster chooser, and runs the open dialog for disk images itself. The
 * search icon goes out through a small adapter that holds its frame by a guarded pointer.
 * InstallEngineHooks serves the opposite direction: the engine reaches the chooser through a hook,
 * so General has to exist before that call.
 */
#include "uDiskTools.h"

#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uChangeFirstCluster.h"
#include "uHexViewer.h"
#include "uImageSearch.h"
#include "uProperties.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>

namespace {

// The frame may also be destroyed by its Qt owner; the QPointer then turns null and the setters do
// nothing.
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

// The leading :: is needed here and in the methods below: without it the name would find the
// member itself, which here would call itself without end.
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
    // With no engine nothing is installed and nothing is reported, so an early call has to be
    // repeated.
    if (General != nullptr)
        General->Hooks.ShowChangeFirstCluster = [](TFile& AFile, bool ACanReuseAnswer, bool ANotifyChange) {
            // The lambda captures nothing, so the hook does not depend on the life of a
            // TDiskTools.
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

// An exception gives the same empty list as Cancel; the guard has already cleared the flag by the
// time the handler runs.
std::vector<std::string> TDiskTools::ShowMountImage()
try {
    if (FMountImageOpen)
        return {};
    // exec runs a nested event loop, from which this method can be called again.
    FMountImageOpen = true;
    struct TOpenGuard
    {
        bool& Open;
        ~TOpenGuard() { Open = false; }
    } Guard{FMountImageOpen};
    QFileDialog Dialog(QApplication::activeWindow(), QString::fromStdString(Lang::s_MountDisk[19]),
                       QString::fromStdString(DiskImagePath));
    Dialog.setObjectName("odFile");
    Dialog.setFileMode(QFileDialog::ExistingFiles);
    Dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // Qt separates the patterns of a filter by blanks. Comma with blank is replaced first, so
    // "*.a, *.b" gets one blank, not two.
    Dialog.setNameFilters({QString::fromStdString(Lang::s_MountDisk[7]).replace(", ", " ").replace(",", " "),
                           QString::fromStdString(Lang::s_MountDisk[8])});
    // For screen readers the name box is named by its label.
    if (auto* Name = Dialog.findChild<QLineEdit*>("fileNameEdit")) {
        const auto* Label = Dialog.findChild<QLabel*>("fileNameLabel");
        // The & only marks the shortcut letter and the colon is decoration: "&File name:" is
        // announced as "File name".
        QString Text = Label ? Label->text().remove(QLatin1Char('&')) : QStringLiteral("File name");
        while (Text.endsWith(QLatin1Char(':')))
            Text.chop(1);
        Name->setAccessibleName(Text);
        Name->setAccessibleDescription(QString::fromStdString(Lang::s_MountDisk[19]));
    }
    if (Dialog.exec() != QDialog::Accepted)
        return {};
    std::vector<std::string> Result;
    for (const QString& File : Dialog.selectedFiles())
        Result.push_back(File.toStdString());
    // The next dialog starts in the folder of the first chosen file; Cancel leaves the folder as
    // it was.
    if (!Result.empty())
        DiskImagePath = QFileInfo(QString::fromStdString(Result.front())).absolutePath().toStdString();
    return Result;
} catch (...) {
    return {};
}
