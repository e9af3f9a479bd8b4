// The file list of the main window: one file view over the entries of the found-file list that the
// folder tree's node stands for (the drives in groups with their disk map, a disk's found
// partitions, the custom folders, a folder's files, search results), with its columns, tile lines,
// icons and thumbnails, the per-list settings, the empty-folder message, and the two orders of its
// items (one comparison per pair, and the fast whole-group order of large folders).
#pragma once

#include "uFileListFrame.h"
#include "uFileView.h"
#include "uServices.h"

#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QGraphicsOpacityEffect;
class QLabel;
class QMenu;
class QTimer;

class TfrmFileList : public QWidget, public TFileListFrame
{
    Q_OBJECT

public:
    // More items than this are ordered by the fast sort when a folder or search fills the list.
    static constexpr size_t cFastSortThreshold = 1024;
    // The fast sort's text fields hold this many UTF-16 units.
    static constexpr int32_t cFastSortTextLength = 64;
    static constexpr int32_t cSelChangedInterval = 100;
    static constexpr int32_t cMakeThumbnailsInterval = 300;
    static constexpr int32_t cThumbnailsUpdatedInterval = 100;
    static constexpr uint32_t cEmptyFolderTextColor = 0xFF6D6D6D;
    static constexpr int32_t cEmptyFolderTopMargin = 128;
    static constexpr int32_t cEmptyFolderHeight = 54;

    // A drive and the index of its root-folder entry.
    struct TDriveFileNumber
    {
        int32_t DriveNumber = -1;
        int32_t FileNumber = -1;
    };
    using TDriveFileNumbers = std::vector<TDriveFileNumber>;

    explicit TfrmFileList(const TServices& AServices = Services, QWidget* AOwner = nullptr);
    ~TfrmFileList() override;

    // ---- Components
    QTimer* tmrEnter = nullptr;
    QTimer* tmrSelChanged = nullptr;
    QTimer* tmrMakeThumbnails = nullptr;
    QTimer* tmrThumbnailsUpdated = nullptr;
    QWidget* reEmptyFolder = nullptr;
    QLabel* lblEmptyFolder = nullptr;
    TFileView* FileView() const { return FFileView; }

    // ---- What the main window asks
    void Clear() override;
    void FilesCompacted(const TFileCompaction& ACompaction) override;
    void SetViewCategory(TViewCategory Value) override;
    void AddDrives(int64_t SelectIndex) override;
    void AddSubDrives(int64_t FileIndex, int64_t SelectIndex) override;
    void AddCustomFolders() override;
    void AddFiles(int64_t FileIndex, int64_t SelectIndex, bool AllDeleted) override;
    void AddFindFiles(const std::vector<int32_t>& AFiles) override;
    void PopupMenu(TFileListMenu AMenu) override;
    bool IsEmpty() override { return Count() == 0; }
    std::vector<int64_t> SelectedItems() override;
    void SetSelectedItems(const std::vector<int64_t>& AItems) override;
    void SetFocus() override;

    void SelectDrive(int32_t ADriveNumber) override;
    void SetViewStyle(TViewStyle Value);
    void SetSortIndex(int32_t Value);
    void SetSortReverse(int32_t Value);
    void ClearSelection();
    void SelectAll();
    void InvertSelection();
    int32_t Count() const override;
    int32_t SelCount() const;
    bool AllDeleted() const { return FAllFilesDeleted; }
    // The menus the window's popup menus are (none until given).
    void SetPopupMenus(QMenu* AFilesMenu, QMenu* ADisksMenu);
    QMenu* CurrentPopupMenu() const { return FPopupMenu; }
    void SetDragDestControls(const TControlArray& AControls);

    // The current sort column and direction (1 ascending, -1 descending) of the list kind shown.
    int32_t CurrentSortIndex() const;
    int32_t CurrentSortReverse() const;
    // The empty-folder message is shown.
    bool EmptyFolderShown() const;

    // ---- What the view asks (public for the tests and the benchmark)
    std::string GetData(int32_t ATag, int32_t AColumn, bool& ABold);
    void GetInfo(int32_t ATag, std::string& AFirstLine, std::string& ASecondLine, float& AValue);
    int32_t GetImageIndex(int32_t FileNumber) override;
    QImage GetThumbnail(int32_t FileNumber, bool& Deleted, bool& PasswordProtected);
    // Greater than 0 when Item1 belongs after Item2.
    int32_t Compare(int32_t Item1, int32_t Item2, bool ADisk);
    void CompareFast(std::vector<int32_t>& AItems);
    void ColumnResized(int32_t AColumn, float AWidth);
    // The clock the thumbnail delay is measured by (milliseconds; by default the steady clock).
    void SetClock(TViewClock AClock) { FClock = std::move(AClock); }

    // ---- Events
    TNotifyEvent OnEnter;
    TNotifyEvent OnBack;
    TNotifyEvent OnDelete;
    TNotifyEvent OnSelChanging;
    TNotifyEvent OnSelChanged;
    std::function<void(TFileFilter& AFilter)> OnGetFileFilter;
    std::function<void(int32_t ASortIndex, int32_t ASortReverse)> OnSortChanged;
    std::function<void(TViewCategory ACategory)> OnViewCategoryChanged;
    std::function<void(TViewStyle AStyle)> OnViewStyleChanged;
    TFileViewDragDropEvent OnDragDrop;

protected:
    void resizeEvent(QResizeEvent* AEvent) override;

private:
    struct TSortKeys;
    struct TSortKey;
    struct TDriveFacts;

    bool IsDriveList() const;
    bool ValidFile(int64_t AFileIndex) const;
    const TFile* FileOf(int64_t AFileIndex) const;
    bool ValidDriveRoot(int64_t AFileIndex, int32_t& ADriveNumber) const;
    std::string StatusText(const TFile& AFile) const;
    std::string DriveData(int32_t ATag, int32_t AColumn, bool& ABold);
    std::string FileData(int32_t ATag, int32_t AColumn, bool& ABold);
    // What the drive comparison of this sort column looks at, read from the drive list once.
    TDriveFacts MakeDriveFacts(int32_t ADrive, int32_t ASortIndex) const;
    static int32_t CompareDrives(const TDriveFacts& D1, const TDriveFacts& D2, bool ADisk, int32_t ASortIndex,
                                 int32_t R);
    // The key of an entry, its natural key appended to ANaturals.
    TSortKey MakeSortKey(int32_t ATag, std::string& ANaturals) const;
    void RankSortKeys(TSortKeys& AKeys, const std::vector<int32_t>& ATags) const;
    static int32_t CompareKinds(const TSortKey& K1, const TSortKey& K2, int32_t R, bool& ADecided);
    static int32_t CompareNaturalKeys(const TSortKey& K1, const std::string& ANaturals1, const TSortKey& K2,
                                      const std::string& ANaturals2);
    static int32_t CompareKeys(const TSortKey& K1, const std::string& ANaturals1, const TSortKey& K2,
                               const std::string& ANaturals2, int32_t ASortIndex, int32_t R);
    // The per-pair sort of the view over keys made once for the items.
    void SortItems(bool ASaveSelection);
    void SortItemsFast(bool ASaveSelection);
    void EmptyFolderCheck(bool AFiltered);
    void ShowEmptyState(bool AEmpty);
    void KeyDown(int32_t& AKey, Qt::KeyboardModifiers AShift);
    void ViewSelChanged();
    void tmrEnterTimer();
    void tmrSelChangedTimer();
    // Queues the thumbnails of the items shown once cMakeThumbnailsInterval has passed.
    void StartMakeThumbnails();
    void tmrMakeThumbnailsTimer();
    void tmrThumbnailsUpdatedTimer();
    void AddDriveRoot(int64_t AFileIndex, int32_t ADriveNumber);

    TServices FServices;
    TFileView* FFileView = nullptr;
    // Enabled only while it hides the view (at opacity 1 the view paints as it would without it).
    QGraphicsOpacityEffect* FViewOpacity = nullptr;
    QMenu* FPopupMenu = nullptr;
    QMenu* FFilesMenu = nullptr;
    QMenu* FDisksMenu = nullptr;
    bool FAllFilesDeleted = false;
    TViewClock FClock;
    // When the thumbnails are due, by FClock.
    int64_t FThumbnailsDue = 0;
    // The keys of one sort, made before the view sorts and freed after.
    std::unique_ptr<TSortKeys> FSortKeys;
};
