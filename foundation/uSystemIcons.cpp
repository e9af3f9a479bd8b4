// The system icon cache.
#include "uSystemIcons.h"

#include "uFunctions.h"
#include "uInterfaceFunc.h"
#include "uResources.h"

#include <QDir>
#include <QPainter>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <algorithm>

// Keeps a growing list of pictures, held in several sizes, and hands out indexes into it. A lookup
// by extension or path answers at once with a known index or with a new slot that shows a standard
// picture. The real icon is then drawn into that slot by the bridge, directly or on a worker
// thread, so an index once given stays good while its picture changes. The waiting queue and the
// running flag are shared with the worker under FQueueLock; the picture list is changed on the
// object's own thread. PrepareInfo assigns the standard slots and must come before lookups.
TSystemIcons* SystemIcons = nullptr;
// The cache without a worker: called on its own thread, its lookups return with the icon already
// in place.
TSystemIcons* SystemIconsSync = nullptr;
// Index into the additional images and not into the icon list; -1 until PrepareAdditionalImages
// has run.
int32_t AudioImageIndex = -1;

namespace {

// The built-in pictures, in the order of their indexes; the deleted looks are drawn from the
// normal ones with the deleted sign over them.
struct TBuiltInPicture
{
    const char* Name;
    // Null for the deleted looks, which have no drawing of their own.
    const char* File;
    int32_t DeletedOf; // the normal picture, or -1
};
// A row's position is the picture's index, so PrepareStandardIcons must list its fields in this
// same order. A deleted look has to follow both its normal picture and the Deleted sign, since it
// is drawn from pictures already loaded. FolderDeleted, for one, is row 12 and points back to row
// 11.
const TBuiltInPicture cBuiltInPictures[] = {
    {"Up", "Up", -1},
    {"Deleted", "Deleted", -1},
    {"Padlock", "Padlock", -1},
    {"Person", "Person", -1},
    {"Desktop", "Desktop", -1},
    {"MyComputer", "MyComputer", -1},
    {"RecycleBin", "RecycleBin", -1},
    {"Search", "Search", -1},
    {"6 DeepAnalyse", "DeepAnalyse", -1},
    {"FileNormal", "FileNormal", -1},
    {"FileDeleted", nullptr, 9},
    {"FolderNormal", "FolderNormal", -1},
    {"FolderDeleted", nullptr, 11},
    {"DiskNormal", "DiskNormal", -1},
    {"DiskDeleted", nullptr, 13},
    {"DiskRemovableNormal", "DiskRemovableNormal", -1},
    {"DiskRemovableDeleted", nullptr, 15},
};
constexpr int32_t cDeletedPicture = 1;

// The kinds of the preview whose icons are fetched before they are first shown.
const char* const cKnownExtensions[] = {
    "001", "7z",   "arj",    "bpl",  "bz2", "bzip2", "cab",  "chi",  "chm", "chq", "chw", "cpio", "deb",
    "dmg", "fat",  "gz",     "gzip", "hfs", "hxi",   "hxq",  "hxr",  "hxs", "hxw", "jar", "lha",  "lit",
    "lzh", "lzma", "lzma86", "mbr",  "msi", "msp",   "nsis", "ntfs", "r00", "rar", "rpm", "swm",  "tar",
    "taz", "tbz",  "tbz2",   "tgz",  "tpz", "vhd",   "wim",  "xar",  "xpi", "z",   "zip", "exe",  "dll"};

// Leaves out the icon and slot numbers: when one request for a key is done, others for the same
// key count as done too.
bool IsSameItem(const TSystemIcons::TWaitingItem& A, const TSystemIcons::TWaitingItem& B)
{
    return A.Name == B.Name && A.Deleted == B.Deleted && A.FullPath == B.FullPath;
}

} // namespace

// Accepts a ready bridge, or makes one with the default search paths and theme. Only the built-in
// pictures are loaded here; the numbers in StandardIcons are assigned by PrepareInfo.
TSystemIcons::TSystemIcons(QObject* AOwner, bool AWorkInThread, std::unique_ptr<TSystemIconsOS> AIconsOS)
    : QObject(AOwner), FWorkInThread(AWorkInThread),
      FIconsOS(AIconsOS ? std::move(AIconsOS) : std::make_unique<TSystemIconsOS>())
{
    tmrRefresh = new QTimer(this);
    // While the worker runs, the display is asked to refresh about three times a second and not
    // after each icon.
    tmrRefresh->setInterval(300);
    connect(tmrRefresh, &QTimer::timeout, this, &TSystemIcons::tmrRefreshTimer);
    // The bridge calls this on whichever thread is drawing, so it goes through HandOverImages and
    // never straight to the list.
    FIconsOS->OnAddImagesToImageList = [this](const TIconBitmaps& ABitmaps, int32_t AReplaceIndex, bool ADeleted,
                                              int32_t AIconIndex) {
        HandOverImages(ABitmaps, AReplaceIndex, ADeleted, AIconIndex);
    };
    LoadBuiltInPictures();
    const QImage Audio = RenderResourcePicture(QStringLiteral(":/pictures/icons/Audio.svg"), QSize(110, 110), 1);
    FAdditionalImages.push_back(QPixmap::fromImage(Audio));
}

TSystemIcons::~TSystemIcons()
{
    // The worker ends after the icon it is drawing; the bridge outlives it.
    FTerminated = true;
    // The worker uses this object and its bridge, so it has to be joined before the members are
    // destroyed. It tests the flag between icons, so the wait lasts for one icon at most.
    if (FThread.joinable())
        FThread.join();
    // Another cache may have been registered in the meantime, and its registration must stay.
    if (GetIconLookup() == this)
        SetIconLookup(nullptr);
    OnGetFileIcon = nullptr;
}

// Must run on an empty list, because the position at which a picture is appended becomes its
// index.
void TSystemIcons::LoadBuiltInPictures()
{
    for (const TBuiltInPicture& Picture : cBuiltInPictures) {
        TImage Image;
        Image.Name = QLatin1String(Picture.Name);
        for (size_t I = 0; I < cIconSizes.size(); ++I) {
            QImage Bitmap;
            if (Picture.DeletedOf >= 0) {
                Bitmap = FImages[Picture.DeletedOf].Bitmaps[I].toImage();
                // Scales count from 1 and the sizes from 0. No screen adjustment is made, as the
                // sign is drawn at the very size of its target.
                DrawImageOver(Bitmap, cDeletedPicture, static_cast<int32_t>(I) + 1, false);
            } else {
                Bitmap =
                    RenderResourcePicture(QStringLiteral(":/pictures/icons/%1.svg").arg(QLatin1String(Picture.File)),
                                          QSize(cIconSizes[I], cIconSizes[I]), 1);
            }
            Image.Bitmaps[I] = QPixmap::fromImage(Bitmap);
        }
        FImages.push_back(std::move(Image));
    }
}

// Numbers the fields from 0 to 16 in the order of the built-in pictures. Inserting a picture means
// changing both lists at the same place.
void TSystemIcons::PrepareStandardIcons()
{
    StandardIcons = TStandardIcons();
    int32_t TStandardIcons::*const Fields[] = {&TStandardIcons::Up,
                                               &TStandardIcons::Deleted,
                                               &TStandardIcons::Padlock,
                                               &TStandardIcons::Person,
                                               &TStandardIcons::Desktop,
                                               &TStandardIcons::MyComputer,
                                               &TStandardIcons::RecycleBin,
                                               &TStandardIcons::Search,
                                               &TStandardIcons::DeepAnalyse,
                                               &TStandardIcons::FileNormal,
                                               &TStandardIcons::FileDeleted,
                                               &TStandardIcons::FolderNormal,
                                               &TStandardIcons::FolderDeleted,
                                               &TStandardIcons::DiskNormal,
                                               &TStandardIcons::DiskDeleted,
                                               &TStandardIcons::DiskRemovable,
                                               &TStandardIcons::DiskRemovableDeleted};
    int32_t Index = 0;
    for (auto Field : Fields)
        StandardIcons.*Field = Index++;
    // Row 13 is the normal disk, which a mounted disk shares.
    StandardIcons.DiskMounted = 13;
}

// The order matters. The slots are numbered first, then the bridge puts the theme's pictures into
// them. The DeepAnalyse icon is composed from the folder and magnifier as they look after that.
// The folders and extensions come later because their new slots begin as copies of the standard
// pictures.
void TSystemIcons::PrepareInfo()
{
    try {
        PrepareStandardIcons();
        FIconsOS->GetStandardIcons(StandardIcons);
        PrepareDeepAnalyseIcon();
        PrepareCustomFolderIcons();
        PrepareKnownExtensions();
        PrepareAdditionalImages();
    } catch (...) {
    }
}

void TSystemIcons::PrepareDeepAnalyseIcon()
{
    const int32_t Folder = StandardIcons.FolderNormal;
    const int32_t Search = StandardIcons.Search;
    if (Folder < 0 || Search < 0 || Folder >= Count() || Search >= Count() || StandardIcons.DeepAnalyse < 0)
        return;
    // The sizes are collected here first, so if one of them is missing, the built-in picture stays
    // whole.
    TIconBitmaps Bitmaps;
    for (size_t I = 0; I < cIconSizes.size(); ++I) {
        QImage Bitmap = FImages[Folder].Bitmaps[I].toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        if (Bitmap.isNull())
            return;
        // The magnifier goes over the lower right part of the folder, where it leaves the folder
        // recognisable at every size.
        const QPixmap& Glass = GetScaleBitmap(Search, static_cast<int32_t>(I) + 1);
        QPainter Painter(&Bitmap);
        Painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // The area starts at 37.5 % and covers 62.5 %, so it ends at the lower right corner: at 48
        // pixels it starts at 18 and is 30 wide.
        const QRectF Area(Bitmap.width() * 0.375, Bitmap.height() * 0.375, Bitmap.width() * 0.625,
                          Bitmap.height() * 0.625);
        Painter.drawPixmap(Area, Glass, QRectF(Glass.rect()));
        // The painter has to let go of the image before it is copied into the result.
        Painter.end();
        Bitmaps[I] = Bitmap;
    }
    // The composed picture belongs to no theme icon; -1 keeps it out of the record of fetched
    // icons.
    AddImagesToImageList(Bitmaps, StandardIcons.DeepAnalyse, false, -1);
}

void TSystemIcons::PrepareCustomFolderIcons()
{
    const QStandardPaths::StandardLocation Locations[] = {
        QStandardPaths::DesktopLocation, QStandardPaths::DocumentsLocation, QStandardPaths::DownloadLocation,
        QStandardPaths::MusicLocation,   QStandardPaths::PicturesLocation,  QStandardPaths::MoviesLocation};
    for (const auto Location : Locations) {
        const QString Path = QStandardPaths::writableLocation(Location);
        // Only the side effect counts: the folder gets its slot before it is first shown. Path
        // keys are compared letter by letter, so later lookups find this slot only by the same
        // cleaned spelling.
        if (!Path.isEmpty() && QDir(Path).exists())
            GetFolderIconByFullPath(QDir::cleanPath(Path).toStdString(), false);
    }
}

void TSystemIcons::PrepareKnownExtensions()
{
    // The dot is part of the key, just as GetFileIcon cuts it from a name. Only the normal look is
    // fetched ahead; a deleted one is fetched when first asked for.
    for (const char* Extension : cKnownExtensions)
        GetFileIcon(std::string(".") + Extension, false);
}

void TSystemIcons::PrepareAdditionalImages()
{
    // The constructor added the audio picture as the first additional image.
    AudioImageIndex = 0;
}

// ---------------------------------------------------------------------------------------------

int32_t TSystemIcons::GetFileIcon(const std::string& AName, bool ADeleted)
{
    try {
        // Positions count from 1, and 0 means there is no dot.
        const int32_t Dot = LastPos(".", AName);
        const size_t Slash = AName.find_last_of('/');
        // A dot before the last slash belongs to a directory: in "/a.b/c" the dot is at offset 2
        // and the slash at 4, so the file has no extension and gets the standard icon. For
        // "a.tar.gz" the key is ".gz".
        if (Dot == 0 || (Slash != std::string::npos && static_cast<size_t>(Dot - 1) < Slash))
            return GetStandardIcon(itFile, ADeleted);
        return LookupIcon(AName.substr(Dot - 1), ADeleted, false, itFile);
    } catch (...) {
        return GetStandardIcon(itFile, ADeleted);
    }
}

// The whole path is the key, so files of one type in different places are remembered separately,
// though they may still share a picture through the bridge.
int32_t TSystemIcons::GetFileIconByFullPath(const std::string& AName, bool ADeleted)
{
    return LookupIcon(AName, ADeleted, true, itFile);
}

int32_t TSystemIcons::GetFolderIconByFullPath(const std::string& AName, bool ADeleted)
{
    return LookupIcon(AName, ADeleted, true, itFolder);
}

// Asks for a plain drive; whether the device is removable or optical is worked out by the bridge
// from the node.
int32_t TSystemIcons::GetDriveIconByFullPath(const std::string& AName, bool ADeleted)
{
    return LookupIcon(AName, ADeleted, true, itDrive);
}

// The indexes are valid only after PrepareStandardIcons. A value outside the listed types gives
// -1.
int32_t TSystemIcons::GetStandardIcon(TIconType AIconType, bool ADeleted)
{
    switch (AIconType) {
    case itFile:
        return ADeleted ? StandardIcons.FileDeleted : StandardIcons.FileNormal;
    case itFolder:
        return ADeleted ? StandardIcons.FolderDeleted : StandardIcons.FolderNormal;
    case itDrive:
        return ADeleted ? StandardIcons.DiskDeleted : StandardIcons.DiskNormal;
    case itDriveRemovable:
        return ADeleted ? StandardIcons.DiskRemovableDeleted : StandardIcons.DiskRemovable;
    }
    return -1;
}

// Returns an index at once and leaves the drawing for later where a worker is used. With only the
// 17 built-in pictures present, a first ".zip" gets slot 17 with a copy of the normal file
// picture; the theme's icon later replaces the picture in slot 17, and the next ".zip" is answered
// from the record.
int32_t TSystemIcons::LookupIcon(const std::string& AKey, bool ADeleted, bool AFullPath, TIconType AIconType)
{
    int32_t Result = -1;
    try {
        if (!AKey.empty()) {
            // Extensions are matched without regard to case, so ".ZIP" and ".zip" share a slot.
            // Paths keep their case, as Linux file names differ by it.
            const std::string Key = AFullPath ? AKey : LowerCaseAscii(AKey);
            int32_t IconIndex = -1;
            Result = FindConformity(Key, ADeleted, AFullPath, AIconType, IconIndex);
            if (Result < 0) {
                Result = AddPlaceholder(AIconType, ADeleted);
                if (Result >= 0) {
                    // Recorded before the icon is fetched, so a repeated lookup during the fetch
                    // finds the slot and makes no second request.
                    FConformities.push_back({Result, Key, ADeleted});
                    // A key the theme has no icon for keeps the standard picture for good.
                    if (IconIndex >= 0) {
                        // Either way the icon goes into the slot just handed out; only the moment
                        // differs.
                        if (FWorkInThread)
                            QueueWaitingItem({Key, ADeleted, AFullPath, IconIndex, Result});
                        else
                            FIconsOS->GetFileIcon(IconIndex, Result, ADeleted);
                    }
                }
            }
        }
        // Reached with an empty key or when no slot could be added.
        if (Result < 0)
            Result = GetStandardIcon(AIconType, ADeleted);
    } catch (...) {
    }
    return Result;
}

// Looks first among the keys seen before, then asks the bridge whether the key's theme icon was
// already drawn for another key. On -1, AIconIndex tells which icon to fetch, or stays negative if
// the theme has none.
int32_t TSystemIcons::FindConformity(const std::string& AKey, bool ADeleted, bool AFullPath, TIconType AIconType,
                                     int32_t& AIconIndex)
{
    for (const TConformity& Conformity : FConformities)
        if (Conformity.Deleted == ADeleted && Conformity.Ext == AKey)
            return Conformity.Index;
    int32_t Index = -1;
    if (FIconsOS->GetConformity(Index, AKey, ADeleted, AIconType, AFullPath, AIconIndex))
        return Index;
    return -1;
}

// Appends a copy of the standard picture, so the caller has something to show while the real icon
// is on its way. The slot's name is its own number. Returns -1 if the standard picture itself
// isn't there.
int32_t TSystemIcons::AddPlaceholder(TIconType AIconType, bool ADeleted)
{
    const int32_t Standard = GetStandardIcon(AIconType, ADeleted);
    if (Standard < 0 || Standard >= Count())
        return -1;
    TImage Image;
    Image.Name = QString::number(Count());
    Image.Bitmaps = FImages[Standard].Bitmaps;
    FImages.push_back(std::move(Image));
    return Count() - 1;
}

// ---------------------------------------------------------------------------------------------

void TSystemIcons::QueueWaitingItem(const TWaitingItem& AItem)
{
    // One lock covers both adding the item and testing the running flag. The worker decides to end
    // under the same lock, so an item can't be left with a worker that has just stopped.
    std::lock_guard<std::mutex> Lock(FQueueLock);
    for (const TWaitingItem& Item : FWaitingItems)
        if (IsSameItem(Item, AItem) && Item.IconIndex == AItem.IconIndex)
            return;
    FWaitingItems.push_back(AItem);
    // A running worker takes the new item in its next round.
    if (FThreadRunning)
        return;
    // A worker that decided to end did so under this lock and only returns now.
    if (FThread.joinable())
        FThread.join();
    // Set before the thread starts, so another call can't start a second worker beside it.
    FThreadRunning = true;
    FThread = std::thread(&TSystemIcons::ProcessItems, this);
    // A QTimer may be started only on its own thread, so lookups that queue work belong there.
    tmrRefresh->start();
}

// Draws the waiting icons one after another until the queue is empty or the object is being
// destroyed.
void TSystemIcons::ProcessItems()
{
    try {
        for (;;) {
            TWaitingItem Item;
            {
                std::lock_guard<std::mutex> Lock(FQueueLock);
                if (FTerminated || FWaitingItems.empty()) {
                    FThreadRunning = false;
                    break;
                }
                // The item is copied and stays in the queue while it is drawn, so it still counts
                // as waiting and a repeated request is recognised as a duplicate.
                Item = FWaitingItems.front();
            }
            // Drawn without the lock, so lookups can go on adding items meanwhile.
            if (!Item.Name.empty())
                FIconsOS->GetFileIcon(Item.IconIndex, Item.ReplaceIndex, Item.Deleted);
            std::lock_guard<std::mutex> Lock(FQueueLock);
            // Runs backwards, because erasing shifts only the later entries, which have been
            // looked at already.
            for (size_t I = FWaitingItems.size(); I-- > 0;)
                if (IsSameItem(FWaitingItems[I], Item))
                    FWaitingItems.erase(FWaitingItems.begin() + static_cast<std::ptrdiff_t>(I));
        }
    } catch (...) {
        std::lock_guard<std::mutex> Lock(FQueueLock);
        FThreadRunning = false;
    }
    // A thread can't join itself, so the end is reported to the object's own thread, which does
    // the joining.
    QMetaObject::invokeMethod(
        this, [this] { ThreadTerminated(); }, Qt::QueuedConnection);
}

void TSystemIcons::ThreadTerminated()
{
    {
        std::lock_guard<std::mutex> Lock(FQueueLock);
        if (FThreadRunning)
            return; // a new worker took over
        // The report was the worker's last act, so this wait is short.
        if (FThread.joinable())
            FThread.join();
    }
    tmrRefresh->stop();
    // One last refresh for the icons that arrived since the last tick. Qt delivers queued calls to
    // one object in the order they were posted, so the worker's images are in the list by now.
    tmrRefreshTimer();
}

bool TSystemIcons::IsFetching() const
{
    std::lock_guard<std::mutex> Lock(FQueueLock);
    return FThreadRunning || !FWaitingItems.empty();
}

// Includes the icon being drawn, which leaves the queue only when it is finished.
size_t TSystemIcons::WaitingCount() const
{
    std::lock_guard<std::mutex> Lock(FQueueLock);
    return FWaitingItems.size();
}

// Serves the timer's ticks and the final call after the worker has ended. Exceptions from the
// handler are stopped here so that they don't run through Qt's event loop.
void TSystemIcons::tmrRefreshTimer()
{
    try {
        if (OnRefreshNeeded)
            OnRefreshNeeded(this);
    } catch (...) {
    }
}

void TSystemIcons::HandOverImages(const TIconBitmaps& ABitmaps, int32_t AReplaceIndex, bool ADeleted,
                                  int32_t AIconIndex)
{
    // On the object's own thread the images are stored before the call returns, which the cache
    // without a worker depends on.
    if (QThread::currentThread() == thread()) {
        AddImagesToImageList(ABitmaps, AReplaceIndex, ADeleted, AIconIndex);
        return;
    }
    // Images cross threads; pixmaps are made on the main thread.
    QMetaObject::invokeMethod(
        this,
        [this, ABitmaps, AReplaceIndex, ADeleted, AIconIndex] {
            // The images were captured by value, as the worker's own are gone by the time this
            // runs.
            AddImagesToImageList(ABitmaps, AReplaceIndex, ADeleted, AIconIndex);
        },
        Qt::QueuedConnection);
}

// Puts the images into a slot; must run on the object's thread, since it makes pixmaps and changes
// the list. A negative slot number asks for a new slot, and one beyond the end is ignored.
void TSystemIcons::AddImagesToImageList(const TIconBitmaps& ABitmaps, int32_t AReplaceIndex, bool ADeleted,
                                        int32_t AIconIndex)
{
    try {
        int32_t Target = AReplaceIndex;
        if (Target < 0) {
            TImage Image;
            Image.Name = QString::number(Count());
            FImages.push_back(std::move(Image));
            Target = Count() - 1;
        } else if (Target >= Count()) {
            return;
        }
        const auto Key = std::make_pair(AIconIndex, ADeleted);
        const auto Fetched = AIconIndex >= 0 ? FFetched.find(Key) : FFetched.end();
        // Two keys can be queued for the same theme icon before either is drawn. The second slot
        // then takes the pixmaps of the first and makes none of its own. A repeat for the same
        // slot is drawn afresh, so a changed picture gets through.
        if (Fetched != FFetched.end() && Fetched->second != Target && Fetched->second < Count()) {
            FImages[Target].Bitmaps = FImages[Fetched->second].Bitmaps;
            return;
        }
        for (size_t I = 0; I < ABitmaps.size(); ++I) {
            QImage Bitmap = ABitmaps[I];
            // The bridge delivers deleted icons without a sign; it is added here to a copy, so the
            // caller's image stays unmarked.
            if (ADeleted)
                DrawImageOver(Bitmap, StandardIcons.Deleted, static_cast<int32_t>(I) + 1, true);
            FImages[Target].Bitmaps[I] = QPixmap::fromImage(Bitmap);
        }
        if (AIconIndex >= 0)
            FFetched[Key] = Target;
    } catch (...) {
    }
}

// Draws one of the list's pictures over the whole target, stretched to fit. Changes nothing if the
// index is out of range or the target is null.
void TSystemIcons::DrawImageOver(QImage& ATarget, int32_t AIndex, int32_t AScale, bool AAdjust) const
{
    if (AIndex < 0 || AIndex >= Count() || ATarget.isNull())
        return;
    int32_t Scale = AScale;
    const float ScreenScale = AAdjust ? GetScreenScale() : 1;
    if (AAdjust && ScreenScale > 1) {
        float Size = Scale <= 1 ? 16 : Scale <= 2 ? 32 : Scale <= 3 ? 48 : Scale <= 4 ? 256 : static_cast<float>(Scale);
        // On an enlarged screen a larger version of the sign is chosen: scale 2 stands for 32
        // pixels, which at a screen scale of 1.5 gives 48 and so scale 3. The area it covers stays
        // the same.
        Scale = ScaleForSize(Size * ScreenScale);
    }
    const QPixmap Picture = GetScaleBitmap(AIndex, Scale);
    if (Picture.isNull())
        return;
    // QPainter can't draw on every image format, and an opaque one would lose the transparency.
    if (ATarget.format() != QImage::Format_ARGB32_Premultiplied)
        ATarget = ATarget.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter Painter(&ATarget);
    Painter.setRenderHint(QPainter::SmoothPixmapTransform);
    Painter.drawPixmap(QRectF(ATarget.rect()), Picture, QRectF(Picture.rect()));
}

// Rounds up to the next size held, so that pictures are shrunk and not enlarged: 48 still gives 3,
// while 49 gives 4. Anything larger also gets 4, the largest.
int32_t TSystemIcons::ScaleForSize(float ASize)
{
    if (ASize > 48)
        return 4;
    if (ASize > 32)
        return 3;
    if (ASize > 16)
        return 2;
    return 1;
}

QPixmap TSystemIcons::GetScaleBitmap(int32_t AIndex, int32_t AScale) const
{
    if (AIndex < 0 || AIndex >= Count())
        return {};
    const auto& Bitmaps = FImages[AIndex].Bitmaps;
    // Scales outside 1 to 4 are moved to the nearest end. If scale 3 is missing, the search goes
    // on to 4, then 2, then 1.
    const int32_t Wanted = std::clamp(AScale, 1, 4) - 1;
    // The nearest scale present, the larger one first on a tie.
    for (int32_t Step = 0; Step < 4; ++Step)
        for (const int32_t Candidate : {Wanted + Step, Wanted - Step})
            if (Candidate >= 0 && Candidate < 4 && !Bitmaps[Candidate].isNull())
                return Bitmaps[Candidate];
    return {};
}

QPixmap TSystemIcons::GetBitmap(int32_t AIndex, float ASize) const
{
    try {
        float Size = ASize;
        // Only the signs from Up to Person grow with the screen: one of 16 pixels at a screen
        // scale of 2 is taken from the 32 pixel pictures. For the other icons the size is used as
        // given.
        if (AIndex >= 0 && AIndex <= 255 && StandardIcons.Up >= 0 && AIndex >= StandardIcons.Up &&
            AIndex <= StandardIcons.Person)
            Size *= GetScreenScale();
        return GetScaleBitmap(AIndex, ScaleForSize(Size));
    } catch (...) {
        return {};
    }
}

QString TSystemIcons::ImageName(int32_t AIndex) const
{
    return AIndex >= 0 && AIndex < Count() ? FImages[AIndex].Name : QString();
}

// These images are numbered apart from the icons; an index outside the list gives a null pixmap.
QPixmap TSystemIcons::GetAdditionalBitmap(int32_t AIndex) const
{
    return AIndex >= 0 && static_cast<size_t>(AIndex) < FAdditionalImages.size() ? FAdditionalImages[AIndex]
                                                                                 : QPixmap();
}

// ---------------------------------------------------------------------------------------------

void CreateSystemIcons()
{
    // A repeated call keeps the caches that exist. Both hold only the built-in pictures at first,
    // as PrepareInfo is a separate step. Their lists grow independently, so an index added by one
    // cache must not be used with the other.
    if (!SystemIcons)
        SystemIcons = new TSystemIcons(nullptr, true);
    if (!SystemIconsSync)
        SystemIconsSync = new TSystemIcons(nullptr, false);
    SetIconLookup(SystemIcons);
    // The global pointer is read at the time of the call, so the function answers -1 once the
    // cache is gone.
    OnGetFileIcon = [](const std::string& AName, bool ADeleted) {
        return SystemIcons ? SystemIcons->GetFileIcon(AName, ADeleted) : -1;
    };
}

void FreeSystemIcons()
{
    // Deleting the caches joins their workers, so this may wait for an icon in progress. With the
    // pointers reset, a second call does no harm and CreateSystemIcons can build new caches.
    delete SystemIconsSync;
    SystemIconsSync = nullptr;
    delete SystemIcons;
    SystemIcons = nullptr;
    SetIconLookup(nullptr);
    OnGetFileIcon = nullptr;
}
