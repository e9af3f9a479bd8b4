// What the main window asks of the file list frame beside the folder tree: emptying it, the kind of
// content it shows, filling it with drives, sub-drives, custom folders, a folder's files or search
// results, its popup menu, its selection, an item's icon and the focus.
#pragma once

#include "e_uTypes.h"

#include <cstdint>
#include <vector>

class TFileCompaction;

// The two popup menus of the file list.
enum TFileListMenu : uint8_t
{
    flmFiles,
    flmDisks
};

class TFileListFrame
{
public:
    virtual ~TFileListFrame() = default;

    virtual void Clear() = 0;
    // The found-file list was compacted: the items shown, indexes of the old numbering, go at once
    // (inside the engine's change: no message pump), and work queued elsewhere for them is left to
    // follow the compaction itself. The window fills the list again afterwards.
    virtual void FilesCompacted(const TFileCompaction& ACompaction) = 0;
    // Writes the program's ViewCategory.
    virtual void SetViewCategory(TViewCategory ACategory) = 0;
    // ASelectIndex: the file index to select once filled, -1 for none.
    virtual void AddDrives(int64_t ASelectIndex) = 0;
    virtual void AddSubDrives(int64_t AFileIndex, int64_t ASelectIndex) = 0;
    virtual void AddCustomFolders() = 0;
    virtual void AddFiles(int64_t AFileIndex, int64_t ASelectIndex, bool AAllDeleted) = 0;
    // The file indexes a file search found, in their order.
    virtual void AddFindFiles(const std::vector<int32_t>& AFiles) = 0;
    virtual void PopupMenu(TFileListMenu AMenu) = 0;
    virtual bool IsEmpty() = 0;
    // The number of items shown.
    virtual int32_t Count() const = 0;
    virtual std::vector<int64_t> SelectedItems() = 0;
    virtual void SetSelectedItems(const std::vector<int64_t>& AItems) = 0;
    // The picture an item shows (an index of the icon cache, -1 for none).
    virtual int32_t GetImageIndex(int32_t AFileNumber) = 0;
    virtual void SetFocus() = 0;
    // Selects the item of the drive while the list shows drives.
    virtual void SelectDrive(int32_t ADriveNumber) { (void)ADriveNumber; }
};
