// The recovery list of the main window: the found files the user queued for saving, as file
// indexes with an icon and a deleted flag, shown in one file view in five styles and sorted by
// name, type or size, with its own commands (recover, remove, clear, preview, hex viewer,
// properties), menus and button bar. It never copies file data.
#pragma once

#include "uFileView.h"
#include "uRecoveryListFrame.h"
#include "uServices.h"

#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class QAction;
class QActionGroup;
class QLabel;
class QMenu;
class QToolButton;
class TPopupMenu;

// A set of file numbers (0 or more) with open addressing: about 8 bytes an entry.
class TFileNumberSet
{
public:
    // True when the number was not in the set yet.
    bool Insert(int32_t ANumber);
    bool Contains(int32_t ANumber) const;
    // Asks the processor to fetch the number's first slot (an insertion or a test of it follows).
    void Prefetch(int32_t ANumber) const;
    void Clear();
    void Reserve(size_t ACount);
    size_t Size() const { return FCount; }
    size_t Capacity() const { return FSlots.size(); }

private:
    size_t SlotOf(int32_t ANumber) const;
    void Grow(size_t ASlots);
    std::vector<int32_t> FSlots;
    size_t FCount = 0;
};

class TfrmRecoveryList : public QWidget, public TRecoveryListFrame
{
    Q_OBJECT

public:
    static constexpr int32_t cHeaderHeight = 22;
    static constexpr int32_t cButtonsHeight = 32;
    static constexpr int32_t cButtonsPadding = 4;
    static constexpr uint32_t cButtonsFill = 0xFFF3F4F8;
    static constexpr uint32_t cButtonsStroke = 0xFFEBECF0;

    explicit TfrmRecoveryList(const TServices& AServices = Services, QWidget* AOwner = nullptr);
    ~TfrmRecoveryList() override;

    // ---- Components
    QWidget* pnHeader = nullptr;
    QLabel* lblHeader = nullptr;
    QToolButton* btnClose = nullptr;
    QWidget* laButtons = nullptr;
    QWidget* reButtons = nullptr;
    QToolButton* btnRecovery = nullptr;
    QToolButton* btnDelete = nullptr;
    QToolButton* btnClear = nullptr;
    QToolButton* btnSort = nullptr;
    QToolButton* btnView = nullptr;
    TFileView* fvMain = nullptr;
    TPopupMenu* pmMain = nullptr;
    TPopupMenu* pmSort = nullptr;
    TPopupMenu* pmView = nullptr;
    QMenu* miView = nullptr;
    QMenu* miSort = nullptr;

    // ---- Actions
    QAction* actRecovery = nullptr;
    QAction* actDelete = nullptr;
    QAction* actClear = nullptr;
    QAction* actMenu = nullptr;
    QAction* actPreview = nullptr;
    QAction* actProperties = nullptr;
    QAction* actHexViewer = nullptr;
    QAction* actSortByName = nullptr;
    QAction* actSortByType = nullptr;
    QAction* actSortBySize = nullptr;
    QAction* actSortAscending = nullptr;
    QAction* actSortDescending = nullptr;
    QAction* actViewLargeIcons = nullptr;
    QAction* actViewIcons = nullptr;
    QAction* actViewList = nullptr;
    QAction* actViewDetails = nullptr;
    QAction* actViewTiles = nullptr;

    // ---- What the main window asks
    QWidget* Widget() override { return this; }
    void AddFiles(const std::vector<int32_t>& AFiles, bool AllDeleted) override;
    const TItems& Items() const override { return FItems; }
    int32_t Count() const override;
    QWidget* DragDestControl() override { return fvMain; }
    bool IsFocused() const override;
    void ClearFiles(int32_t ADriveNumber) override;
    void ClearDeepFiles(int32_t ADriveNumber) override;
    void RemapFiles(const std::function<int64_t(int64_t AOldIndex)>& ARemap) override;
    void FilesCompacted(const TFileCompaction& ACompaction) override;
    void ApplySettings(bool ToForm) override;
    void ChangeLanguage() override;
    void CheckActionsEnabled() override;
    void SetOnClose(std::function<void()> AHandler) override { OnClose = std::move(AHandler); }
    void SetOnRecovery(std::function<void()> AHandler) override { OnRecovery = std::move(AHandler); }
    void SetOnGetFileLocation(TOnGetFileLocation AHandler) override { OnGetFileLocation = std::move(AHandler); }
    void SetOnGetPreviewControls(TOnGetControls AHandler) override { OnGetPreviewControls = std::move(AHandler); }
    void SetOnSetPreview(TOnSetPreview AHandler) override { OnSetPreview = std::move(AHandler); }

    // ---- The view's questions (public for the tests and the benchmark)
    std::string GetItemData(int32_t ATag, int32_t AColumn);
    int32_t GetItemImageIndex(int32_t ATag) const;
    void GetItemInfo(int32_t ATag, std::string& AFirstLine, std::string& ASecondLine);
    // The order of two entries by their positions: above 0 when A belongs after B.
    int32_t CompareItems(int32_t A, int32_t B);
    // Puts the view's tags in the order CompareItems gives, keeping the order of equal entries.
    void SortTags(std::vector<int32_t>& ATags);

    // The order key of a name: the ranks of its first sixteen characters, with flags.
    struct TNameKey
    {
        uint64_t High = 0;
        uint64_t Low = 0;
    };

    // ---- Sorting and view commands
    void SortByColumn(int32_t AColumn);
    void SetSortColumn(int32_t AColumn);
    void SetSortDirection(int32_t ADirection);
    void SetViewStyle(TViewStyle AStyle);
    void ColumnResized(int32_t AIndex, float AWidth);
    int32_t SortColumn() const { return FSortColumn; }
    int32_t SortDirection() const { return FSortDirection; }

    // ---- Handlers
    void actRecoveryExecute();
    void actDeleteExecute();
    void actClearExecute();
    void actMenuExecute();
    void actPreviewExecute();
    void actPropertiesExecute();
    void actHexViewerExecute();
    void btnSortMouseDown(Qt::MouseButton AButton);
    void btnViewMouseDown(Qt::MouseButton AButton);
    void ViewDblClick();
    void ViewDragDrop();

    // ---- Events
    std::function<void()> OnClose;
    std::function<void()> OnRecovery;
    TOnGetFileLocation OnGetFileLocation;
    TOnGetControls OnGetPreviewControls;
    TOnSetPreview OnSetPreview;

protected:
    bool eventFilter(QObject* AWatched, QEvent* AEvent) override;

private:
    struct TSorter;
    // Hashes texts and views of them alike, so that a view finds a text without a copy.
    struct TTextHash
    {
        using is_transparent = void;
        size_t operator()(std::string_view AText) const { return std::hash<std::string_view>{}(AText); }
    };

    void CreateActions();
    void CreateMenus();
    void CreateComponents();
    const TFile* FileOf(int32_t ATag) const;
    TDriveModelService* Model() const { return FServices.DriveModel; }
    // Refills the view with every entry in insertion order and sorts it; ASelect (positions) is
    // selected again.
    void Rebuild(const std::vector<int32_t>& ASelect);
    // Drops the entries for which ADrop is True, keeping the selection of the rest.
    void DropEntries(const std::function<bool(size_t APosition, const TItem&)>& ADrop, bool AKeepSelection);
    void Resort();
    // The first selected entry's file (null when none is valid).
    const TFile* FirstSelectedFile(int32_t& ATag) const;
    void RebuildNumberSet();
    // The kind of an entry of the file: folder, or the number of its extension (0 when the table
    // of them is full).
    uint16_t KindOf(const TFile* AFile);

    TServices FServices;
    TItems FItems;
    TFileNumberSet FNumbers;
    int32_t FSortColumn = 0;
    int32_t FSortDirection = 1;
    // The view's order after the last sort: the leading FSortedCount tags are in order for this
    // column, direction and table of name ranks (0: unknown), so that a sort after an addition
    // merges the new tags in.
    size_t FSortedCount = 0;
    int32_t FSortedColumn = -1;
    int32_t FSortedDirection = 0;
    uint64_t FSortedGeneration = 0;
    // Each entry's kind, made when it was added: the number of its name's extension (below) and
    // whether it is a folder, so that a sort by type reads no name.
    static constexpr uint16_t cKindExtension = 0x0FFF;
    static constexpr uint16_t cKindFolder = 0x1000;
    std::vector<uint16_t> FKinds;
    // The order keys of the entries an addition brings (their tags from FAddedFirst on), made while
    // their files are read anyway and kept only until the addition's sort has merged them in. The
    // keys of the others are made again from their names when a sort needs them.
    std::vector<TNameKey> FAddedKeys;
    size_t FAddedFirst = 0;
    uint64_t FAddedGeneration = 0;
    // The extensions the names spell (before their numbers in the kinds, 1 upwards). The kinds have
    // room for this many.
    static constexpr size_t cKindExtensions = cKindExtension;
    std::vector<std::string> FExtensions;
    std::unordered_map<std::string, uint32_t, TTextHash, std::equal_to<>> FExtensionIds;
};
