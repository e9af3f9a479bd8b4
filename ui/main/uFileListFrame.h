// What the main window asks of the file list frame beside the folder tree: emptying it, the kind of
// content it shows, filling it with drives, sub-drives, custom folders or a folder's files, its
// popup menu, its selection and the focus.
#pragma once

#include "e_uTypes.h"

#include <cstdint>
#include <vector>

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
    // Writes the program's ViewCategory.
    virtual void SetViewCategory(TViewCategory ACategory) = 0;
    // ASelectIndex: the file index to select once filled, -1 for none.
    virtual void AddDrives(int64_t ASelectIndex) = 0;
    virtual void AddSubDrives(int64_t AFileIndex, int64_t ASelectIndex) = 0;
    virtual void AddCustomFolders() = 0;
    virtual void AddFiles(int64_t AFileIndex, int64_t ASelectIndex, bool AAllDeleted) = 0;
    virtual void PopupMenu(TFileListMenu AMenu) = 0;
    virtual bool IsEmpty() = 0;
    // The number of items shown.
    virtual int32_t Count() const = 0;
    virtual std::vector<int64_t> SelectedItems() = 0;
    virtual void SetSelectedItems(const std::vector<int64_t>& AItems) = 0;
    virtual void SetFocus() = 0;
    // Selects the item of the drive while the list shows drives.
    virtual void SelectDrive(int32_t ADriveNumber) { (void)ADriveNumber; }
};
