// What the main window asks of the recovery list beside the preview: its panel, adding and
// dropping files, its entries, the view that takes drops from the file list, and the events with
// which the list asks the window for a recovery, a preview, a location or its own hiding.
#pragma once

#include "e_uTypes.h"
#include "uInterfaceFunc.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QWidget;
class TFileCompaction;

// The recovery list beside the preview, as far as the main window uses it.
class TRecoveryListFrame
{
public:
    // Eight bytes an entry: the icon index shares its word with the deleted flag.
    struct TItem
    {
        int32_t FileNumber = -1;
        int32_t ImageIndex : 31 = -1;
        bool Deleted : 1 = false;
    };
    using TItems = std::vector<TItem>;
    // The location text of a found file.
    using TOnGetFileLocation = std::function<std::string(const TFile& AFile)>;
    // The controls outside the list that take items dragged out of it.
    using TOnGetControls = std::function<TControlArray()>;
    // A file to preview; -1: the list no longer shows what may be previewed.
    using TOnSetPreview = std::function<void(int32_t AFileNumber)>;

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
    // The frame or its view has the focus.
    virtual bool IsFocused() const { return false; }
    // The found-file list renumbered its entries: each entry's file index becomes ARemap of it, and
    // an entry whose file is gone (-1) is dropped; order and selection of the rest stay.
    virtual void RemapFiles(const std::function<int64_t(int64_t AOldIndex)>& ARemap) { (void)ARemap; }
    // With True the list takes its settings; with False nothing (it stores each change at once).
    virtual void ApplySettings(bool ToForm) { (void)ToForm; }
    virtual void ChangeLanguage() {}
    virtual void CheckActionsEnabled() {}

    // The events, set by the window.
    virtual void SetOnClose(std::function<void()> AHandler) { (void)AHandler; }
    virtual void SetOnRecovery(std::function<void()> AHandler) { (void)AHandler; }
    virtual void SetOnGetFileLocation(TOnGetFileLocation AHandler) { (void)AHandler; }
    virtual void SetOnGetPreviewControls(TOnGetControls AHandler) { (void)AHandler; }
    virtual void SetOnSetPreview(TOnSetPreview AHandler) { (void)AHandler; }
};
