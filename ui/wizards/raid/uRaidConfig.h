// The list of RAID configurations that a layout search found: on the search's progress page a
// read-only list, on the result page with check boxes (the best configurations checked at first),
// selection commands and a "Show all variants" option. For the selected configuration it shows
// its RAIDs with their volumes and root entries, and the properties and members of its first RAID.
#pragma once

#include "uRaidConfigs.h"

#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QAction;
class QCheckBox;
class QLabel;
class QListWidgetItem;
class QMenu;
class QToolButton;
class TListBox;
class TSplitter;
class TTreeView;
class TTreeViewItem;

class TfrmRaidConfig : public QWidget
{
    Q_OBJECT

public:
    static constexpr QRgb cBrokenColor = 0xFFFF0000;

    // One row of the properties panel and one member row.
    struct TPropertiesItem
    {
        QWidget* laParent = nullptr;
        QLabel* lblCaption = nullptr;
        QLabel* lblValue = nullptr;
    };
    using TPropertiesItems = std::vector<TPropertiesItem>;
    struct TPropertiesDisk
    {
        QLabel* imgIcon = nullptr;
        QLabel* lblName = nullptr;
    };
    using TPropertiesDisks = std::vector<TPropertiesDisk>;

    explicit TfrmRaidConfig(QWidget* AOwner = nullptr);
    ~TfrmRaidConfig() override;

    // Texts, and an empty list.
    void PrepareInfo();
    // Stores a report unless an equal one as good is stored (a better one takes the equal one's
    // place); True when stored. AFiles holds root entries per RAID and volume where known; the
    // others are listed now. With AUpdate the list is rebuilt keeping the selection.
    bool AddRaid(const TRaidsFound& ARaidsFound, const TFileTripleArray& AFiles, bool AUpdate);
    void SetConfigs(const TRaidConfigs& AValue);
    TRaidConfigs GetAllConfigs() const;
    // The RAIDs of the checked items (every item without check boxes), in list order.
    TRaidsFound GetCheckedRaids() const;
    void SetCheckBoxMode(bool AValue);
    bool CheckBoxMode() const { return FShowCheckBoxes; }
    int32_t CountShownConfigs() const { return FStore.CountShownConfigs(); }

    // The configuration of the selected item, -1 for none.
    int32_t SelectedConfig() const;
    // The stored configuration of list item AIndex, -1 for none.
    int32_t ItemConfig(int32_t AIndex) const;
    // The property rows as shown: caption and value.
    std::vector<std::pair<std::string, std::string>> PropertyRows() const;
    std::vector<std::string> MemberRows() const;
    // The tree item's RAID index and volume index (-1 for the RAID item itself); False for a root
    // entry or no item.
    bool TreeItemTarget(const TTreeViewItem* AItem, int32_t& ARaid, int32_t& AVolume) const;

    void actSelectExecute();
    void actSelectAllExecute();
    void actSelectNormalExecute();
    void actClearSelectionExecute();
    void actHexViewerExecute();
    void actPropertiesExecute();
    void UpdateActions();

    std::function<void(QObject* Sender, bool AEnabled)> OnSetNextEnabled;

    QWidget* laShowAll = nullptr;
    QCheckBox* cbShowAll = nullptr;
    QWidget* laConfig = nullptr;
    QLabel* lblConfig = nullptr;
    TListBox* lbConfig = nullptr;
    TSplitter* spConfig = nullptr;
    QWidget* laProperties = nullptr;
    QLabel* lblProperties = nullptr;
    QWidget* laPropertiesInfo = nullptr;
    QLabel* lblRaidDisksCaption = nullptr;
    QWidget* laRaidDisks = nullptr;
    QWidget* laFiles = nullptr;
    QLabel* lblVolumes = nullptr;
    TTreeView* tvFiles = nullptr;
    QWidget* laButtons = nullptr;
    QToolButton* btnSelectNormal = nullptr;
    QToolButton* btnClearSelection = nullptr;
    QToolButton* btnSelectAll = nullptr;
    QMenu* pmConfig = nullptr;
    QMenu* pmFiles = nullptr;
    QAction* actSelect = nullptr;
    QAction* actSelectAll = nullptr;
    QAction* actSelectNormal = nullptr;
    QAction* actClearSelection = nullptr;
    QAction* actHexViewer = nullptr;
    QAction* actProperties = nullptr;

protected:
    void resizeEvent(QResizeEvent* AEvent) override;

private:
    void ChangeLanguage();
    void cbShowAllChange();
    void FillConfigList(bool AFreshSelection);
    void ConfigSelected();
    void FillVolumesTree(int32_t AConfig);
    void FillProperties(int32_t AConfig);
    void AddPropertyRow(const std::string& ACaption, const std::string& AValue, bool ARed);
    void AddPropertyDisk(const TRaidDisk& ADisk);
    void ClearProperties();
    void LimitListWidth();
    // The drive the tree's selected RAID or volume item stands for (a RAID item: its whole-array
    // drive, which is not in the drive list).
    bool SelectedTreeDrive(TDriveInfo& ADrive) const;
    bool IsItemChecked(int32_t AIndex) const;
    void SetItemChecked(int32_t AIndex, bool AValue);

    TRaidConfigStore FStore;
    bool FShowCheckBoxes = false;
    bool FFilling = false;
    TPropertiesItems FPropertiesItems;
    TPropertiesDisks FPropertiesDisks;
};

// Page 6 of the RAID constructor wizard: the configurations of the last run with check boxes.
class TfrmRaidResult : public QWidget
{
    Q_OBJECT

public:
    explicit TfrmRaidResult(QWidget* AOwner = nullptr);

    void PrepareInfo(const TRaidConfigs& AValue);
    TRaidsFound GetRaids() const;
    // The search could not try every member order.
    void SetIncomplete(bool AValue);

    std::function<void(QObject* Sender, bool AEnabled)> OnSetNextEnabled;

    TfrmRaidConfig* frmRaidConfig = nullptr;
    QLabel* lblIncomplete = nullptr;
};
