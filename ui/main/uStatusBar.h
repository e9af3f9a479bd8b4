// The status bar along the bottom of the main window: a 48-pixel icon and up to twelve entries in six
// item controls of two rows each, every entry a caption with an optional value and an optional
// usage bar, filled for what the window has in focus (the selected drives or files, the computer, a
// group of the folder tree, a running analysis or recovery, the results of a file search).
#pragma once

#include "uServices.h"
#include "uSystemInfo.h"

#include <QLabel>
#include <QWidget>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A label that cuts its text with an ellipsis where its width ends; its text stays whole.
class TStatusBarLabel : public QLabel
{
    Q_OBJECT

public:
    explicit TStatusBarLabel(QWidget* AParent = nullptr);

protected:
    void paintEvent(QPaintEvent* AEvent) override;
};

// The area of a row that draws the usage bar of its free-space fraction.
class TStatusBarSize : public QWidget
{
    Q_OBJECT

public:
    explicit TStatusBarSize(QWidget* AParent = nullptr);
    double FreeSize() const { return FFreeSize; }
    void SetFreeSize(double AValue);

protected:
    void paintEvent(QPaintEvent* AEvent) override;

private:
    double FFreeSize = -1;
};

// One item control: two entries one above the other.
class TStatusBarItem : public QWidget
{
    Q_OBJECT

public:
    static constexpr int32_t cRowHeight = 22;
    // A row's width is this base plus its shown elements with their margins, at most cMaxRowWidth.
    static constexpr int32_t cRowBase = 8;
    static constexpr int32_t cMaxRowWidth = 280;
    static constexpr int32_t cCaptionMarginRight = 6;
    static constexpr int32_t cSizeWidth = 100;
    static constexpr int32_t cSizeMarginLeft = 2;
    static constexpr uint32_t cHeaderColor = 0xFF000000;
    static constexpr uint32_t cCaptionColor = 0xFF5A6779;
    static constexpr uint32_t cValueColor = 0xFF1E395B;

    struct TItem
    {
        QWidget* laMain = nullptr;
        TStatusBarLabel* lblCaption = nullptr;
        TStatusBarLabel* lblValue = nullptr;
        TStatusBarSize* laSize = nullptr;
        bool IsHeader = false;
        std::string Caption;
        std::string Value;
        // The free-space fraction of the usage bar; below 0 no bar.
        double FreeSize = -1;
    };

    explicit TStatusBarItem(QWidget* AOwner = nullptr);

    // Both rows: no header, empty caption and value, no bar.
    void ClearItems();
    // Fills the upper row (AFirstItem) or the lower one and lays the control out again.
    void SetItem(bool AFirstItem, bool AIsHeader, const std::string& ACaption, const std::string& AValue,
                 double AFreeSize);
    const TItem& Row(int32_t AIndex) const { return FItems[static_cast<size_t>(AIndex)]; }

    // The width of a row from the widths of its shown caption and value labels (negative: hidden)
    // and whether its bar is shown.
    static int32_t RowWidth(int32_t ACaptionWidth, int32_t AValueWidth, bool ABarShown);

private:
    void UpdateItemRow(int32_t AIndex);
    void UpdateWidth();

    std::array<TItem, 2> FItems;
    // Each row's own width (the control is as wide as the wider one).
    std::array<int32_t, 2> FRowWidths{cRowBase, cRowBase};
};

class TfrmStatusBar : public QWidget
{
    Q_OBJECT

public:
    static constexpr int32_t cItemCount = 6;
    static constexpr int32_t cItemLeftMargin = 24;
    static constexpr int32_t cIconSize = 48;
    static constexpr uint32_t cBackgroundColor = 0xFFF3F4F7;
    // The file lists that hold more items than this give only the number of a selection.
    static constexpr int64_t cFullSummaryLimit = 1024;

    explicit TfrmStatusBar(const TServices& AServices = Services, QWidget* AOwner = nullptr);
    ~TfrmStatusBar() override;

    QWidget* pnBackground = nullptr;
    QLabel* imgIcon = nullptr;
    QWidget* laItems = nullptr;

    // The computer's facts that FillMyComputer shows (the main window's, filled at start).
    void SetSystemInfo(const TSystemInfo* AInfo) { FSystemInfo = AInfo; }
    // The folder path of a found file, for search results (none: no folder entry).
    std::function<std::string(const TFile& AFile)> OnGetFileFolderPath;

    // Clears every row from the last control to the first; the next entry is entry 0.
    void ClearItems();
    // The picture of that index of the icon cache at 48 pixels; none for an index without one.
    void ChangeIcon(int32_t AIconIndex);
    int32_t IconIndex() const { return FIconIndex; }

    // The fill routines. FillAnalysing, FillRecovering and FillSearchResults clear first; the others
    // add to what is there.
    void FillAnalysing(int32_t ADriveNumber);
    void FillDrives(const std::vector<int32_t>& ADrives);
    void FillFiles(int64_t ASelectedCount);
    void FillFiles(const std::vector<int64_t>& AFiles, bool AIsParentFolderDeleted, int64_t AItemsCount);
    void FillMyComputer(const std::string& AName);
    void FillRecovering();
    void FillRootElement(const std::string& AName, int64_t ASubElementsCount);
    void FillSearchResults(const std::string& AText, int64_t AFilesFound);
    void FillSubDrives(const std::vector<int64_t>& AFiles);

    // The entries written since the last ClearItems, also those past the twelfth.
    int32_t ItemsCount() const { return FItemsCount; }
    TStatusBarItem* Item(int32_t AIndex) const { return FItems[static_cast<size_t>(AIndex)]; }
    // Entry AEntry's row (nullptr for an entry without a place).
    const TStatusBarItem::TItem* Entry(int32_t AEntry) const;

private:
    // Adds the next entry; its number. ATotal above 0 gives a bar of AFree / ATotal.
    int32_t AddStatusEntry(const std::string& ACaption, const std::string& AValue, int64_t ATotal = 0,
                           int64_t AFree = 0);
    void AddDrive(int32_t ADriveNumber);
    void AddDrives(const std::vector<int32_t>& ADrives);
    void AddFile(int64_t AFileIndex, bool AIsParentFolderDeleted, int64_t AItemsCount);
    void AddFiles(const std::vector<int64_t>& AFiles);
    void AddRaid(const TRaidInfo& ARaid);
    TDrivesService* DrivesService() const;
    TFilesService* FilesService() const;

    TServices FServices;
    const TSystemInfo* FSystemInfo = nullptr;
    std::array<TStatusBarItem*, cItemCount> FItems{};
    int32_t FItemsCount = 0;
    int32_t FIconIndex = -1;
};
