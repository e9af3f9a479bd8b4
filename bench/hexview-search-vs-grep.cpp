// The hex viewer's search over a mounted 1 GiB image of random bytes for an 11-byte text that
// lies 100 bytes before the end, against LC_ALL=C grep -obUaF on the same file in the page cache,
// alternating, best of 3 each; then the same without case against grep -i.
#include "BenchSupport.h"
#include "e_uDrives.h"
#include "e_uEngine.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "uHexViewer.h"
#include "uHexViewerSearchProgress.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QRadioButton>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// Given in plain digits and has to exceed 111, because the text is written 111 bytes before the
// end and its offset must not be negative.
const int64_t cImageBytes =
    std::getenv("VELMORA_BENCH_BYTES") ? std::atoll(std::getenv("VELMORA_BENCH_BYTES")) : int64_t(1) << 30;
constexpr int cRuns = 3;
const char* const cNeedle = "VelmoraNdl1";

// Only the click is timed, so the search has to finish before click() returns; the selection is
// read straight after it. AOk gathers the outcome of all runs, and one miss keeps it false.
double TimeViewer(TfHexViewer& AViewer, bool ACaseSensitive, int64_t AExpected, bool& AOk)
{
    // The selection left by the run before is dropped and the cursor put back at byte 0. Otherwise
    // an old hit could pass the check below without any search, or the search could start behind
    // the text.
    AViewer.bhMain->SelectNone();
    AViewer.bhMain->GoToByte(0, true);
    // Without case the text is typed in lower case, which does not occur in the image by design,
    // so the hit at AExpected also shows that the case setting took effect.
    AViewer.frmSearch->cmeText->setEditText(QString::fromLatin1(ACaseSensitive ? cNeedle : "velmorandl1"));
    AViewer.frmSearch->rbText->setChecked(true);
    AViewer.frmSearch->cbCaseSensitive->setChecked(ACaseSensitive);
    const auto Start = std::chrono::steady_clock::now();
    AViewer.frmSearch->btnFind->click();
    const double Result = Seconds(Start);
    AOk = AOk && AViewer.bhMain->SelStart() == AExpected;
    return Result;
}

double TimeGrep(const std::string& AImage, bool ACaseSensitive)
{
    const auto Start = std::chrono::steady_clock::now();
    // The text has no characters special to the shell and goes in unquoted, while the path needs
    // Quote.
    Run(std::string("LC_ALL=C grep -obUaF ") + (ACaseSensitive ? "" : "-i ") + cNeedle + " " + Quote(AImage) +
        " >/dev/null");
    return Seconds(Start);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 1;
    }
    // Qt picks its platform while QApplication is constructed, so this has to come first.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication Application(argc, argv);
    const std::string Image = (std::filesystem::path(argv[1]) / "random.img").string();
    // 11 is the length of cNeedle and must change with it. For the default size the offset is
    // 1073741824 - 111 = 1073741713.
    const int64_t At = cImageBytes - 100 - 11;
    // With bs=1 the seek counts in bytes. Without conv=notrunc dd would cut the image off at that
    // offset and the last 100 bytes would be gone.
    if (!Run("head -c " + std::to_string(cImageBytes) + " /dev/urandom >" + Quote(Image)) ||
        !Run("printf " + std::string(cNeedle) + " | dd of=" + Quote(Image) + " bs=1 seek=" + std::to_string(At) +
             " conv=notrunc status=none")) {
        std::fprintf(stderr, "cannot make %s\n", Image.c_str());
        return 1;
    }
    // The image is written back before anything is timed: a gigabyte of dirty pages being flushed
    // slows whichever search runs first.
    Run("sync " + Quote(Image));
    std::string Grepped;
    CreateEngine();
    const int32_t Number = Drives->Mount(Image, false);
    if (Number < 0) {
        std::fprintf(stderr, "cannot mount %s\n", Image.c_str());
        return 1;
    }
    THexViewerInfo Info;
    Info.DriveInfo = &Drives->List[static_cast<size_t>(Number)];
    TfHexViewer Viewer(nullptr, Info, 0);
    Viewer.OnShowMessage = [](const QString&) {};
    Viewer.show();
    QApplication::processEvents();
    bool Ok = true;
    for (const bool CaseSensitive : {true, false}) {
        double Ours = 1e9;
        double Theirs = 1e9;
        // An untimed pass that brings the file into the page cache, so the first timed search does
        // not pay for the disk.
        TimeGrep(Image, CaseSensitive);
        for (int Run = 0; Run < cRuns; ++Run) {
            Ours = std::min(Ours, TimeViewer(Viewer, CaseSensitive, At, Ok));
            Theirs = std::min(Theirs, TimeGrep(Image, CaseSensitive));
        }
        if (!Ok) {
            std::fprintf(stderr, "the viewer did not find the text at %lld\n", static_cast<long long>(At));
            return 1;
        }
        std::printf("viewer %.3f s, grep%s %.3f s\n", Ours, CaseSensitive ? "" : " -i", Theirs);
        std::printf("%s: %.2f ratio (target <= 1.0)\n",
                    CaseSensitive ? "hexview-search-time-vs-grep" : "hexview-search-nocase-time-vs-grep-i",
                    Ours / Theirs);
    }
    FreeEngine();
    return 0;
}
