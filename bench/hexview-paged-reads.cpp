// The hex view over a sparse image of 2 x 10^12 bytes with markers at 0, 10^12 and the last
// sector, read through a counting data callback (checked against rchar of /proc/self/io):
// 10,000 lines scrolled at the start, the middle and the end, 1,000 page-downs and 200 random
// jumps. Figures: the bytes read per jump, the bytes read over the bytes scrolled, the time of
// the 10,000 one-line scrolls with a paint each against a QPlainTextEdit in the same font that
// holds the same lines as xxd prints them (alternating, best of several, in the same run), and
// the peak resident memory against the same work on a 10^9-byte image (run as a child).
#include "ATBinHex.h"
#include "BenchSupport.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QScrollBar>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// RunWork drives the hex view with key events and jumps while the callback from Attach serves its
// reads and adds them up in a TCounter; the byte figures are differences between two readings of
// that counter. main takes its own peak memory right after this work, before the text editor loads
// its lines, because the peak never falls again. The timed scrolls against the editor come next.
// Last, the program starts itself with --child on the small image, so that the second peak comes
// from a fresh process.
constexpr int64_t cBigSize = 2000000000000;
constexpr int64_t cSmallSize = 1000000000;
constexpr int cScrollLines = 10000;
constexpr int cPageDowns = 1000;
constexpr int cJumps = 200;
constexpr int cRuns = 3;
constexpr int cWidth = 900;
constexpr int cHeight = 600;

// The file holds pairs of a key and a number, read until "rchar:" turns up; -1 means it was not
// found. rchar counts bytes returned by read calls, including those served from the page cache.
int64_t ReadChars()
{
    std::ifstream In("/proc/self/io");
    std::string Key;
    int64_t Value = 0;
    while (In >> Key >> Value)
        if (Key == "rchar:")
            return Value;
    return -1;
}

// Linux gives ru_maxrss in KiB, hence the factor. It is a high-water mark for the whole life of
// the process.
int64_t PeakResident()
{
    struct rusage Usage = {};
    getrusage(RUSAGE_SELF, &Usage);
    return int64_t(Usage.ru_maxrss) * 1024;
}

// truncate sets the length without writing data, so the image takes almost no disk space. For 2 x
// 10^12 bytes the markers lie at 0, 1000000000000 and 1999999999488.
bool MakeImage(const std::string& APath, int64_t ASize)
{
    if (!Run("truncate -s " + std::to_string(ASize) + " " + Quote(APath)))
        return false;
    for (int64_t Offset : {int64_t(0), ASize / 2, ASize - 512}) {
        const std::string Marker = "VELMORA MARKER AT " + std::to_string(Offset);
        const int Handle = ::open(APath.c_str(), O_WRONLY);
        if (Handle < 0 || ::pwrite(Handle, Marker.data(), Marker.size(), Offset) != ssize_t(Marker.size()))
            return false;
        ::close(Handle);
    }
    return true;
}

// Attach captures this by reference, so it has to outlive the reads of the view. Bytes and Calls
// only grow, and users subtract an earlier value.
struct TCounter
{
    int Handle = -1;
    int64_t Bytes = 0;
    int64_t Calls = 0;
};

// The callback looks up Handle at each read, so a caller can put in another descriptor without
// attaching again.
void Attach(TATBinHex& AHex, TCounter& ACounter)
{
    AHex.OnReadBuffer = [&ACounter](int64_t APosition, uint8_t* ABuffer, int32_t ASize, int32_t& AReadSize) {
        const ssize_t Read = ::pread(ACounter.Handle, ABuffer, static_cast<size_t>(ASize), APosition);
        ACounter.Calls++;
        // A failed read or one at the end of the file adds a call but no bytes, and is reported to
        // the view as size 0 and false.
        ACounter.Bytes += Read > 0 ? Read : 0;
        AReadSize = Read > 0 ? static_cast<int32_t>(Read) : 0;
        return Read > 0;
    };
}

// sendEvent delivers the key directly, so the view has handled it when this returns and ViewPos
// can be read at once.
void Press(TATBinHex& AHex, int AKey)
{
    QKeyEvent Event(QEvent::KeyPress, AKey, Qt::NoModifier);
    QCoreApplication::sendEvent(AHex.Surface(), &Event);
}

// 10,000 one-line scrolls, each painted; seconds.
double ScrollOurs(TATBinHex& AHex)
{
    const auto Start = std::chrono::steady_clock::now();
    for (int I = 0; I < cScrollLines; I++) {
        Press(AHex, Qt::Key_Down);
        // Each step is painted by itself; queued updates would be merged and make the scroll look
        // cheaper.
        AHex.Surface()->repaint();
    }
    return Seconds(Start);
}

// The vertical bar of a QPlainTextEdit counts in lines, so adding 1 scrolls one line. Going back
// to the top happens before the clock starts.
double ScrollTheirs(QPlainTextEdit& AEdit)
{
    QScrollBar* Bar = AEdit.verticalScrollBar();
    Bar->setValue(0);
    const auto Start = std::chrono::steady_clock::now();
    for (int I = 0; I < cScrollLines; I++) {
        Bar->setValue(Bar->value() + 1);
        AEdit.viewport()->repaint();
    }
    return Seconds(Start);
}

struct TFigures
{
    // The largest single jump, not the average, so one costly jump is enough to miss the target.
    int64_t MaxJumpBytes = 0;
    int64_t ScrolledBytes = 0;
    int64_t ScrollReadBytes = 0;
    int64_t RcharDelta = 0;
    int64_t CountedDelta = 0;
};

// The scrolls, page-downs and jumps over one image.
bool RunWork(const std::string& AImage, int64_t ASize, TFigures& AFigures, TATBinHex& AHex, TCounter& ACounter)
{
    ACounter.Handle = ::open(AImage.c_str(), O_RDONLY);
    if (ACounter.Handle < 0)
        return false;
    Attach(AHex, ACounter);
    if (!AHex.OpenBuf(ASize, true))
        return false;
    const int64_t Rchar = ReadChars();
    const int64_t Counted = ACounter.Bytes;
    // The third start leaves room for the whole scroll: (10000 + 200) * 16 = 163,200 bytes before
    // the end, which is 200 lines more than the scroll needs.
    for (int64_t At : {int64_t(0), ASize / 2, ASize - int64_t(cScrollLines + 200) * 16}) {
        AHex.GoToByte(At, true);
        // Taken after the jump, so the bytes read by GoToByte do not enter the ratio of read to
        // scrolled bytes.
        const int64_t Before = ACounter.Bytes;
        const int64_t From = AHex.ViewPos();
        ScrollOurs(AHex);
        // The distance comes from the view's real position, so key presses that do not scroll add
        // nothing.
        AFigures.ScrolledBytes += AHex.ViewPos() - From;
        AFigures.ScrollReadBytes += ACounter.Bytes - Before;
    }
    AHex.GoToByte(0, true);
    for (int I = 0; I < cPageDowns; I++) {
        const int64_t Before = ACounter.Bytes;
        const int64_t From = AHex.ViewPos();
        Press(AHex, Qt::Key_PageDown);
        AFigures.ScrolledBytes += AHex.ViewPos() - From;
        AFigures.ScrollReadBytes += ACounter.Bytes - Before;
    }
    // A fixed seed gives the same jump targets each time for the same image size.
    std::mt19937_64 Random(20261216);
    for (int I = 0; I < cJumps; I++) {
        const int64_t Before = ACounter.Bytes;
        AHex.GoToByte(static_cast<int64_t>(Random() % static_cast<uint64_t>(ASize)), true);
        AFigures.MaxJumpBytes = std::max(AFigures.MaxJumpBytes, ACounter.Bytes - Before);
    }
    // rchar covers all reads of the process and can therefore exceed the counted bytes; a much
    // larger growth would mean that data is read past the callback.
    AFigures.RcharDelta = ReadChars() - Rchar;
    AFigures.CountedDelta = ACounter.Bytes - Counted;
    ::close(ACounter.Handle);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench-hexview-paged-reads WORK_FOLDER [--child SIZE | --scroll-only]\n");
        return 1;
    }
    // A platform chosen in the environment is kept. The choice has to be made before QApplication
    // is constructed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication Application(argc, argv);
    const std::string Folder = argv[1];
    const bool Child = argc >= 4 && std::string(argv[2]) == "--child";
    // Only the scroll timing against QPlainTextEdit (while tuning the drawing).
    const bool ScrollOnly = argc >= 3 && std::string(argv[2]) == "--scroll-only";
    const int64_t Size = Child ? std::stoll(argv[3]) : cBigSize;
    const std::string Image = Folder + "/image-" + std::to_string(Size) + ".img";
    if (!MakeImage(Image, Size)) {
        std::fprintf(stderr, "hexview-paged-reads: the sparse image could not be made\n");
        return 1;
    }
    TATBinHex Hex;
    Hex.resize(cWidth, cHeight);
    Hex.show();
    QCoreApplication::processEvents();
    TCounter Counter;
    TFigures Figures;
    if (!ScrollOnly && !RunWork(Image, Size, Figures, Hex, Counter))
        return 1;
    // The child prints nothing but the number, because the parent sends this output to a file and
    // parses it.
    if (Child) {
        std::printf("%lld\n", static_cast<long long>(PeakResident()));
        return 0;
    }
    const int64_t OurPeak = PeakResident();

    // The same lines as xxd prints them, in a QPlainTextEdit of the same size and font.
    const std::string Dump = Folder + "/dump.txt";
    // Dumps the first 163,200 bytes, 10,200 lines of 16, so the editor too has more lines than the
    // scroll passes over.
    if (!Run("xxd -u -g1 -c16 -l " + std::to_string(int64_t(cScrollLines + 200) * 16) + " " + Quote(Image) + " > " +
             Quote(Dump)))
        return 1;
    std::ifstream In(Dump);
    const std::string Text((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    QPlainTextEdit Edit;
    QFont Font(QStringLiteral("Liberation Mono"));
    Font.setPixelSize(13);
    Edit.setFont(Font);
    // With wrapping on, a long line could take several rows and a scroll step would no longer
    // match one line of the dump.
    Edit.setLineWrapMode(QPlainTextEdit::NoWrap);
    Edit.setPlainText(QString::fromStdString(Text));
    Edit.resize(cWidth, cHeight);
    Edit.show();
    QCoreApplication::processEvents();
    double Ours = 1e30, Theirs = 1e30;
    // RunWork closed its descriptor, so the attached callback needs an open one again.
    Counter.Handle = ::open(Image.c_str(), O_RDONLY);
    // RunWork was skipped in this mode, so the callback and the buffer have to be set up here.
    if (ScrollOnly) {
        Attach(Hex, Counter);
        Hex.OpenBuf(Size, true);
    }
    for (int Run = 0; Run < cRuns; Run++) {
        // Starts each round at the top, as ScrollTheirs does, so both sides cover the same lines
        // in every round.
        Hex.GoToByte(0, true);
        Ours = std::min(Ours, ScrollOurs(Hex));
        Theirs = std::min(Theirs, ScrollTheirs(Edit));
    }
    ::close(Counter.Handle);
    if (ScrollOnly) {
        std::printf("hexview-scroll-time-vs-qplaintextedit: %.3f ratio (target <= 1.0)\n", Ours / Theirs);
        return 0;
    }

    // The same work on a 10^9-byte image, in a process of its own.
    std::string SmallPeak;
    {
        // The child gets the same work folder but makes its own image, as the size is part of the
        // file name.
        const std::string Command = Quote(argv[0]) + " " + Quote(Folder) + " --child " + std::to_string(cSmallSize) +
                                    " > " + Quote(Folder + "/peak");
        if (!::Run(Command))
            return 1;
        std::ifstream Peak(Folder + "/peak");
        Peak >> SmallPeak;
    }
    // An empty file gives 0, and the ratio below is then printed as 0 instead of dividing by it.
    const double SmallPeakBytes = SmallPeak.empty() ? 0 : std::stod(SmallPeak);

    std::printf("hexview-paged-reads: rchar grew by %lld bytes while the callback counted %lld\n",
                static_cast<long long>(Figures.RcharDelta), static_cast<long long>(Figures.CountedDelta));
    std::printf("hexview-paged-reads: peak resident %lld bytes at 2 x 10^12, %.0f bytes at 10^9\n",
                static_cast<long long>(OurPeak), SmallPeakBytes);
    std::printf("hexview-bytes-per-jump: %lld bytes (target <= 180000)\n",
                static_cast<long long>(Figures.MaxJumpBytes));
    std::printf("hexview-read-per-scrolled: %.3f ratio (target <= 1.5)\n",
                Figures.ScrolledBytes > 0 ? double(Figures.ScrollReadBytes) / double(Figures.ScrolledBytes) : 0.0);
    std::printf("hexview-scroll-time-vs-qplaintextedit: %.3f ratio (target <= 1.0)\n", Theirs > 0 ? Ours / Theirs : 0);
    std::printf("hexview-peak-rss-vs-1e9-image: %.3f ratio (target <= 1.05)\n",
                SmallPeakBytes > 0 ? double(OurPeak) / SmallPeakBytes : 0.0);
    return 0;
}
