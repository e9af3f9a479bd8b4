// The hex viewer window: the raw bytes of a drive or of a found file in the hex and text control,
// with a left panel of what is known about it, a right panel that maps where the file system's
// areas (or the file's fragments, or the disk's volumes) lie, a find panel, and a status bar with
// the current sector, the selection and the sectors the reads could not deliver. It never writes.
#pragma once

#include "ATBinHex.h"
#include "uHexViewerSearch.h"
#include "uServices.h"

#include <QDialog>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QAction;
class QLabel;
class QMenu;
class QPushButton;
class QVBoxLayout;
class TComboBox;
class TVirtualNode;
class TVirtualTree;

class TfHexViewer : public QDialog
{
    Q_OBJECT

public:
    enum TTableState : uint8_t
    {
        tsUnknown,
        tsPhysical,
        tsFAT,
        tsExFAT,
        tsNTFS,
        tsReFS,
        tsAPFS,
        tsHFS,
        tsExtX,
        tsXFS,
        tsBtrfs,
        tsReiserFS,
        tsZFS,
        tsUFS,
        tsVMFS,
        tsHikvision,
        tsFile
    };
    struct TReiserFSStructure
    {
        // Block numbers of the bitmap blocks.
        std::vector<uint32_t> Bitmaps;
    };
    struct TFATStructure
    {
        std::vector<int64_t> BootSectors;
        std::vector<int64_t> FAT;
        int64_t DataArea = 0;
        int64_t RootDir = 0;
    };
    using TExFATStructure = TFATStructure;
    struct TMFTRecord
    {
        int64_t MFTNumber = 0;
        int64_t SectorNumber = 0;
    };
    using TMFTRecords = std::vector<TMFTRecord>;
    struct TNTFSStructure
    {
        std::vector<int64_t> BootSectors;
        std::vector<TMFTRecords> MFT;
    };
    struct TExtXStructure
    {
        std::vector<uint32_t> SuperBlockGroups;
        TExtXGroups Groups;
    };
    // One row of the left panel as shown (caption, value and the value's hint).
    struct TInfoRow
    {
        QString Caption;
        QString Value;
        QString Hint;
    };
    // A range of sectors of the view that a read left as zeros.
    struct TUnreadableRange
    {
        int64_t FirstSector = 0;
        int64_t SectorCount = 0;
    };

    // Fragment rows of the file map stay near this many rows in all.
    static constexpr int64_t cMaxFileRows = 10485760;

    TfHexViewer(QWidget* AOwner, const THexViewerInfo& AHexViewerInfo, int64_t AOffset);
    ~TfHexViewer() override;

    // The controls, for the window's own use and for tests.
    TATBinHex* bhMain = nullptr;
    TVirtualTree* vtMain = nullptr;
    TfrmHexViewerSearch* frmSearch = nullptr;
    QWidget* pnTop = nullptr;
    QWidget* laInfo = nullptr;
    QWidget* laMain = nullptr;
    QWidget* laRightInfo = nullptr;
    QWidget* pnBottom = nullptr;
    QPushButton* btnGoTo = nullptr;
    QPushButton* btnFind = nullptr;
    QPushButton* btnInfo = nullptr;
    QPushButton* btnRightInfo = nullptr;
    QPushButton* btnCalc = nullptr;
    QPushButton* btnHelp = nullptr;
    TComboBox* cmbEncoding = nullptr;
    QLabel* lblEncoding = nullptr;
    QLabel* lblRightInfo = nullptr;
    QLabel* lblSectorCaption = nullptr;
    QLabel* lblSectorValue = nullptr;
    QLabel* lblSelectionCaption = nullptr;
    QLabel* lblSelectionValue = nullptr;
    QLabel* lblUnreadable = nullptr;
    QAction* actCalc = nullptr;
    QAction* actClose = nullptr;
    QAction* actFind = nullptr;
    QAction* actFindNext = nullptr;
    QAction* actGoTo = nullptr;
    QAction* actHelp = nullptr;
    QAction* actInfo = nullptr;
    QAction* actRightInfo = nullptr;
    QAction* actRightInfoGoTo = nullptr;
    QAction* actRightInfoProperties = nullptr;

    TTableState TableState() const { return FTableState; }
    int64_t SectorsCount() const { return FSectorsCount; }
    const std::vector<TInfoRow>& InfoRows() const { return FInfoRows; }
    const QString& InfoTitle() const { return FInfoTitle; }
    const std::vector<TUnreadableRange>& Unreadable() const { return FUnreadable; }
    // The texts of a map row's two cells, and the sector its go-to moves to (-1 for none).
    void RowTexts(TVirtualNode* ANode, QString& AColumn0, QString& AColumn1, QRgb& AColor1);
    int64_t RowGoTo(TVirtualNode* ANode);
    const THexViewerSearchOptions& SearchOptions() const { return FSearchOptions; }
    bool Found() const { return FFound; }
    // How the not-found message is shown (a message box unless a test sets its own).
    std::function<void(const QString& AText)> OnShowMessage;
    // Chunk size of the search's reads (tests make it small).
    int64_t SearchChunkSize = THexStreamSearch::cDefaultChunkSize;

    void actCalcExecute();
    void actCloseExecute();
    void actFindExecute();
    void actFindNextExecute();
    void actGoToExecute();
    void actHelpExecute();
    void actInfoExecute();
    void actRightInfoExecute();
    void actRightInfoGoToExecute();
    void HideSearch();
    void SearchFind();
    void DoSearch();
    bool ReadBuffer(int64_t APosition, uint8_t* ABuffer, int32_t ASize, int32_t& AReadSize);
    void UpdateStatus();

protected:
    void showEvent(QShowEvent* AEvent) override;
    void keyPressEvent(QKeyEvent* AEvent) override;
    void closeEvent(QCloseEvent* AEvent) override;

private:
    void FormCreate();
    void FormShow();
    void ChangeLanguage();
    bool KeyDown(int AKey, Qt::KeyboardModifiers AShift);
    void FormFocusChanged();
    void UpdateRightInfoAction();
    void UpdatePropertiesAction();
    bool LoadNTFSPropertiesFile();
    void actRightInfoPropertiesExecute();
    void ShowVolumeProperties();
    void ShowMFTRecordProperties();
    // The left panel.
    void FillInfo();
    void FillFileInfo();
    void FillPhysicalInfo();
    void FillDriveInfo();
    void FillRaidInfo(const TRaidInfo& ARaidInfo);
    void AddInfoHeader(int32_t AIconIndex, const QString& ACaption, const QString& AType);
    void AddInfoBlock(const QString& ACaption = {});
    void AddInfoItem(const QString& ACaption, const QString& AValue = {}, const QString& AHint = {},
                     bool AHasValue = true);
    void AddInfoSize(const QString& ACaption, int64_t AValue);
    void AddInfoUsage(const QString& ACaption, int64_t ASize, int64_t AFree);
    void AddInfoRaidDisk(int32_t ADriveNumber);
    void ClearInfo();
    // The right panel.
    void FillRightInfo();
    void SetRightInfo();
    void FillPhysicalStructure();
    void FillFATStructure(bool AExFAT);
    void FillNTFSStructure();
    void FillHFSStructure();
    void FillExtXStructure();
    void FillXFSStructure();
    void FillReiserFSStructure();
    void FillBtrfsStructure();
    void FillZFSStructure();
    void FillUFSStructure();
    void FillAPFSStructure();
    void FillFileStructure();
    void AddRoots(const std::vector<int64_t>& AChildCounts, const std::vector<bool>& ASpans = {});
    void AddChildrenOf(TVirtualNode* ANode);
    void GetNodeData(TVirtualNode* ANode, int32_t AColumn, bool ASelected, QString& AText, bool& ASpan, QRgb& AColor);
    void DrawPhysicalNode(QPainter& ACanvas, const QRectF& ARect, TVirtualNode* ANode, bool ASelected);
    void RowCells(int64_t ARoot, int64_t AChild, QString& AColumn0, QString& AColumn1, QRgb& AColor1);
    int64_t RowSector(int64_t ARoot, int64_t AChild);
    int32_t BytesPerSector() const;
    void NoteUnreadable(const std::vector<TUnreadableRange>& ARanges);
    void ShowNotFound();

    THexViewerInfo FHexViewerInfo;
    int64_t FOffset = 0;
    int64_t FSectorsCount = 0;
    // The application's focus signal: let go first when the window goes, as hiding it in the
    // dialog's own destructor moves the focus once more.
    QMetaObject::Connection FFocusConnection;
    bool FLeftInfo = false;
    bool FRightInfo = false;
    bool FShown = false;
    TTableState FTableState = tsUnknown;
    TFATStructure FATStructure;
    TNTFSStructure NTFSStructure;
    // The record last analysed for the Properties action.
    TFile NTFSPropertiesFile;
    QMenu* pmRightInfo = nullptr;
    TExtXStructure ExtXStructure;
    THFSStructure HFSStructure;
    TBtrfsStructure BtrfsStructure;
    TReiserFSStructure ReiserFSStructure;
    TZFSStructure ZFSStructure{};
    TUFSStructure UFSStructure;
    TAPFSStructure APFStructure;
    TFileFragments FileFragments;
    // Rows each root of the map has (given when it first opens), and whether its last is the
    // truncation row.
    std::vector<int64_t> FRootRows;
    std::vector<bool> FRootSpans;
    std::vector<bool> FRootTruncated;
    THexViewerSearchOptions FSearchOptions;
    int32_t FSearchImage = -1;
    bool FFound = false;
    std::vector<TInfoRow> FInfoRows;
    QString FInfoTitle;
    QVBoxLayout* FInfoLayout = nullptr;
    std::vector<QWidget*> FInfoWidgets;
    QWidget* FLastBlock = nullptr;
    std::vector<TUnreadableRange> FUnreadable;
    // The file's runs, to place the sectors a file read could not deliver.
    TFileFragments FReadFragments;
};

// Opens the modal viewer (one at a time: a second call returns at once).
void ShowHexViewer(const THexViewerInfo& AHexViewerInfo, int64_t AOffset);
// The global file-location event the info panel asks for a file's folder (none: no row).
void SetHexViewerFileLocation(std::function<std::string(const TFile& AFile)> AHandler);
// The open viewer, else nullptr.
TfHexViewer* HexViewer();
