// What the main window asks of the recovery list beside the preview: its panel, adding files,
// its entries, dropping the entries of a drive, following a compaction of the found-file list,
// and the view that takes drops from the file list.
#pragma once

#include <cstdint>
#include <vector>

class QWidget;
class TFileCompaction;

// The recovery list beside the preview, as far as the main window's commands use it.
class TRecoveryListFrame
{
public:
    struct TItem
    {
        int32_t FileNumber = -1;
        int32_t ImageIndex = -1;
        bool Deleted = false;
    };
    using TItems = std::vector<TItem>;

    virtual ~TRecoveryListFrame() = default;
    // The panel, which the window puts into its recovery-list region.
    virtual QWidget* Widget() = 0;
    // Appends the file indexes; AllDeleted: they count as deleted.
    virtual void AddFiles(const std::vector<int32_t>& AFiles, bool AllDeleted) = 0;
    virtual const TItems& Items() const = 0;
    virtual int32_t Count() const = 0;
    // The entries whose file belongs to the drive go (ClearDeepFiles: only those the signature
    // search found); the others keep their order and their selection.
    virtual void ClearFiles(int32_t ADriveNumber) = 0;
    virtual void ClearDeepFiles(int32_t ADriveNumber) = 0;
    // The found-file list removed entries: every entry's file index follows its file, and the
    // entries of removed files go. Called inside the engine's change: no message pump.
    virtual void FilesCompacted(const TFileCompaction& ACompaction) = 0;
    // The list's view, a drop target of the file list.
    virtual QWidget* DragDestControl() = 0;
};
