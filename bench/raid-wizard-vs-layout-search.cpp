// bench-raid-wizard-vs-layout-search FOLDER: the RAID constructor wizard's run, offscreen, over the
// layout-search benchmark's members and rows (a RAID 5 of four 1 GiB members split from a 3 GiB
// GPT disk, 576 variants), from Next on the member page to the result page with every
// configuration stored, its root entries listed and the pages painted, against a bare
// TRaid::FindRaids of the same rows in the same run, alternating, best of 3. The ratio is the
// wizard's time over the search's (lower is better).
#include "BenchSupport.h"
#include "e_uEngine.h"
#include "file-view-owner.h"
#include "uRaidMaster.h"

#include "e_uDrives.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uRaid.h"
#include "e_uRaidAutodetect.h"
#include "uRaidProgress.h"
#include "uRaidWelcome.h"

#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr int32_t cRuns = 3;

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 1;
    }
    UseOffscreenPlatform();
    QApplication Application(argc, argv);
    const std::filesystem::path Folder = argv[1];
    const std::filesystem::path Image = Folder / "search.img";
    if (!Run("bash " + Quote(VELMORA_RAID_SEARCH_MAKER) + " " + Quote(Image.string()) + " 512 >/dev/null") ||
        !std::filesystem::exists(Image)) {
        std::fprintf(stderr, "cannot make the members\n");
        return 1;
    }
    std::vector<std::string> Files{Image.string()};
    for (int32_t I = 1; I < 4; ++I)
        Files.push_back(Image.string() + "." + std::to_string(I));
    std::string Cat = "cat";
    for (const std::string& File : Files)
        Cat += " " + Quote(File);
    Run(Cat + " >/dev/null");

    CreateEngine();
    const int64_t Member = static_cast<int64_t>(std::filesystem::file_size(Files[0]));
    std::vector<int32_t> Numbers;
    for (const std::string& File : Files) {
        Drives->RegisterImagePath(File);
        TDriveInfo Drive;
        Drives->ClearInfo(Drive);
        Drive.Drive = File;
        Drive.Caption = std::filesystem::path(File).filename().string();
        Drive.DriveTypes = {dtPhysical};
        Drive.BytesPerSector = 512;
        Drive.SectorsCount = Member / 512;
        Numbers.push_back(Drives->Add(Drive, false));
    }
    TRaidDisks Given;
    for (const int32_t Index : {2, 0, 3, 1})
        Given.push_back({false, Numbers[static_cast<size_t>(Index)], 0, Member});
    TRaidVendorType Row;
    Row.RaidType = rt5;
    Row.BlockOrders = {rboLeftAsynchronous, rboLeftSynchronous, rboRightAsynchronous, rboRightSynchronous};
    Row.BlockSizes = {16384, 32768, 65536, 131072, 262144, 524288};
    Row.BytesPerSector = {512};
    Row.ByteOrders = {rboStandard};

    TfRaidMaster Wizard;
    Wizard.OnShowMessage = [](const std::string&, bool) { return true; };
    // The wizard's own pages, progress and result, around the benchmark's rows and members.
    Wizard.OnFindRaids = [&](const TRaidVendorTypes&, const TRaidDisks&, int32_t, bool, const TOnRaidsFound& AFound,
                             const TProgressOnProgressChanged& AProgress) {
        Raid->FindRaids({Row}, Given, 0, true, AFound, AProgress);
    };
    Wizard.resize(1000, 720);
    Wizard.show();
    Wizard.FormShow();
    Wizard.actNextExecute();
    Wizard.frmRaidAnalyseType->SetRaidAnalyseType(ratSearchAuto);
    Wizard.actNextExecute();
    QCoreApplication::processEvents();
    if (Wizard.ActivePage() != 2) {
        std::fprintf(stderr, "the wizard did not reach the member page\n");
        return 1;
    }
    double BestBare = 1e300;
    double BestWizard = 1e300;
    int32_t Configs = 0;
    for (int32_t Attempt = 0; Attempt < cRuns; ++Attempt) {
        ContinueAnalyse = true;
        auto Start = std::chrono::steady_clock::now();
        Raid->FindRaids(
            {Row}, Given, 0, true, [](const TRaidsFound&) {}, nullptr);
        BestBare = std::min(BestBare, Seconds(Start));
        ContinueAnalyse = false;

        // A run as the user starts it again after going back: the pages exist already.
        Start = std::chrono::steady_clock::now();
        Wizard.actNextExecute();
        Wizard.repaint();
        BestWizard = std::min(BestWizard, Seconds(Start));
        if (Wizard.ActivePage() != 6) {
            std::fprintf(stderr, "the wizard's run found nothing\n");
            return 1;
        }
        Configs = static_cast<int32_t>(Wizard.frmRaidProgress->GetAllConfigs().size());
        Wizard.actBackExecute();
    }
    std::printf("raid-wizard-configurations: %d\n", Configs);
    std::printf("raid-wizard-run: %.2f s (layout search %.2f s)\n", BestWizard, BestBare);
    std::printf("raid-wizard-time-vs-layout-search: %.3f ratio (target <= 1.1)\n", BestWizard / BestBare);
    FreeEngine();
    return 0;
}
