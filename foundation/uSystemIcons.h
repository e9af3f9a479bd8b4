// The system icon cache: one image list of the program, with four sizes of every picture, that
// answers at once which image shows a file type, folder or drive in its normal or deleted look.
// A picture not in the list yet is answered with a copy of a standard picture; a worker thread
// then fetches the desktop's icon (freedesktop icon theme) and the copy is replaced, while the
// views repaint every 300 ms.
#pragma once

#include "e_uGlobals.h"

#include <QImage>
#include <QObject>
#include <QPixmap>
#include <QString>
#include <QStringList>

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class QTimer;

// The bitmaps of one picture, smallest first: 16, 32, 48 and 256 pixels.
using TIconBitmaps = std::array<QImage, 4>;
constexpr std::array<int32_t, 4> cIconSizes = {16, 32, 48, 256};

// The bridge to the desktop's icon theme. Icons of the theme are numbered in the order they are
// first asked for (the system index); the second-level cache maps a system index to the image of
// the program's list that shows it, per look.
class TSystemIconsOS
{
public:
    using TOnAddImagesToImageList =
        std::function<void(const TIconBitmaps& ABitmaps, int32_t AReplaceIndex, bool ADeleted, int32_t AIconIndex)>;

    // The theme named (empty: the desktop's, else Adwaita, else hicolor), looked up in the folders
    // given (empty: the user's and the system's icon folders).
    explicit TSystemIconsOS(const QStringList& ASearchPaths = {}, const QString& AThemeName = {});
    ~TSystemIconsOS();
    TSystemIconsOS(const TSystemIconsOS&) = delete;
    TSystemIconsOS& operator=(const TSystemIconsOS&) = delete;

    // The system index of the icon for a key (an extension with its dot, or a path of that kind),
    // -1 when the theme has no icon for it; when that icon has been fetched in this look before,
    // its image index is in AIndex and the result is True.
    bool GetConformity(int32_t& AIndex, const std::string& AExt, bool ADeleted, TIconType AIconType, bool AFullPath,
                       int32_t& AIconIndex);
    int32_t GetSystemIconIndex(const std::string& AKey, TIconType AIconType, bool AFullPath);
    // The system index of a theme icon by its name, -1 when the theme has none.
    int32_t GetNamedIconIndex(const QString& AIconName);
    QString IconName(int32_t AIconIndex) const;
    int32_t IconCount() const;
    // Draws the four sizes of icon AIconIndex, hands them over to replace image AReplaceIndex and
    // records that image for the icon and look. Nothing for an index outside the list. Any thread.
    void GetFileIcon(int32_t AIconIndex, int32_t AReplaceIndex, bool ADeleted);
    // The four sizes of an icon; False when the theme has no picture of it.
    bool RenderIcon(int32_t AIconIndex, TIconBitmaps& ABitmaps) const;
    void SetConformity(int32_t AIconIndex, bool ADeleted, int32_t AOwnIndex);
    // Replaces the standard pictures with the theme's icons.
    void GetStandardIcons(TStandardIcons& AValue);

    const QString& ThemeName() const { return FThemeName; }
    // The file of the theme that shows icon AIconName at a size, empty when none; AExactOrLarger is
    // False when only a smaller fixed-size picture exists.
    QString FindIconFile(const QString& AIconName, int32_t ASize, bool* AExactOrLarger = nullptr) const;

    TOnAddImagesToImageList OnAddImagesToImageList;

private:
    struct TThemeDirectory;
    struct TTheme;
    const TTheme* LoadTheme(const QString& AName);
    QStringList IconNamesForKey(const std::string& AKey, TIconType AIconType, bool AFullPath) const;

    QStringList FSearchPaths;
    QString FThemeName;
    std::vector<std::unique_ptr<TTheme>> FThemes; // the theme, then what it inherits, hicolor last
    mutable std::mutex FLock;
    std::vector<QString> FNames;
    std::map<QString, int32_t> FIndexByName;
    std::map<QString, bool> FNameExists;
    std::vector<int32_t> FConformitiesNormal;
    std::vector<int32_t> FConformitiesDeleted;
};

class TSystemIcons : public QObject, public TIconLookup
{
public:
    using TIconType = ::TIconType;

    // The first-level cache: key and look to image index.
    struct TConformity
    {
        int32_t Index = -1;
        std::string Ext;
        bool Deleted = false;
    };
    // An icon waiting for the worker.
    struct TWaitingItem
    {
        std::string Name;
        bool Deleted = false;
        bool FullPath = false;
        int32_t IconIndex = -1;
        int32_t ReplaceIndex = -1;
    };

    // With AWorkInThread the theme's icons are fetched by a worker; otherwise at once. The bridge
    // may be given (tests); by default it reads the desktop's theme.
    TSystemIcons(QObject* AOwner, bool AWorkInThread, std::unique_ptr<TSystemIconsOS> AIconsOS = nullptr);
    ~TSystemIcons() override;

    void PrepareInfo();

    int32_t GetFileIcon(const std::string& AName, bool ADeleted) override;
    int32_t GetFileIconByFullPath(const std::string& AName, bool ADeleted) override;
    int32_t GetFolderIconByFullPath(const std::string& AName, bool ADeleted) override;
    int32_t GetDriveIconByFullPath(const std::string& AName, bool ADeleted) override;
    int32_t GetStandardIcon(TIconType AIconType, bool ADeleted) override;

    // The bitmap of image AIndex that suits a display size (device-independent pixels); a null
    // picture for an index outside the list.
    QPixmap GetBitmap(int32_t AIndex, float ASize) const;
    // The bitmap of image AIndex at scale 1..4 (16, 32, 48, 256 pixels).
    QPixmap GetScaleBitmap(int32_t AIndex, int32_t AScale) const;
    int32_t Count() const { return static_cast<int32_t>(FImages.size()); }
    QString ImageName(int32_t AIndex) const;
    // The pictures of the second list (0: "Audio", 110 by 110).
    QPixmap GetAdditionalBitmap(int32_t AIndex) const;

    // True while icons wait for the worker or it runs.
    bool IsFetching() const;
    size_t WaitingCount() const;
    const std::vector<TConformity>& Conformities() const { return FConformities; }

    static int32_t ScaleForSize(float ASize);

    // Called every 300 ms while the worker runs and once when it ends: the views should repaint.
    std::function<void(TSystemIcons* ASender)> OnRefreshNeeded;
    QTimer* tmrRefresh;
    void tmrRefreshTimer();

private:
    struct TImage
    {
        QString Name;
        std::array<QPixmap, 4> Bitmaps;
    };

    int32_t LookupIcon(const std::string& AKey, bool ADeleted, bool AFullPath, TIconType AIconType);
    int32_t FindConformity(const std::string& AKey, bool ADeleted, bool AFullPath, TIconType AIconType,
                           int32_t& AIconIndex);
    int32_t AddPlaceholder(TIconType AIconType, bool ADeleted);
    void QueueWaitingItem(const TWaitingItem& AItem);
    void ProcessItems();
    void ThreadTerminated();
    void AddImagesToImageList(const TIconBitmaps& ABitmaps, int32_t AReplaceIndex, bool ADeleted, int32_t AIconIndex);
    void HandOverImages(const TIconBitmaps& ABitmaps, int32_t AReplaceIndex, bool ADeleted, int32_t AIconIndex);
    void DrawImageOver(QImage& ATarget, int32_t AIndex, int32_t AScale, bool AAdjust) const;
    void LoadBuiltInPictures();
    void PrepareStandardIcons();
    void PrepareDeepAnalyseIcon();
    void PrepareCustomFolderIcons();
    void PrepareKnownExtensions();
    void PrepareAdditionalImages();

    bool FWorkInThread;
    std::unique_ptr<TSystemIconsOS> FIconsOS;
    std::vector<TImage> FImages;
    std::vector<TConformity> FConformities;
    std::vector<QPixmap> FAdditionalImages;
    // Images that hold a theme icon already, by system index and look: later fetches of the same
    // icon share their bitmaps.
    std::map<std::pair<int32_t, bool>, int32_t> FFetched;

    // The worker's queue; "queue empty" and "worker ended" are decided under one lock, so an icon
    // queued while the worker ends starts a new one.
    mutable std::mutex FQueueLock;
    std::vector<TWaitingItem> FWaitingItems;
    bool FThreadRunning = false;
    std::thread FThread;
    std::atomic<bool> FTerminated{false};
};

// The two caches: SystemIcons fetches in its worker and serves the views and the engine;
// SystemIconsSync fetches at once for painting that needs the final picture immediately.
extern TSystemIcons* SystemIcons;
extern TSystemIcons* SystemIconsSync;
extern int32_t AudioImageIndex;
// Creates both (after the application object) and makes SystemIcons the engine's icon lookup;
// FreeSystemIcons frees them.
void CreateSystemIcons();
void FreeSystemIcons();
