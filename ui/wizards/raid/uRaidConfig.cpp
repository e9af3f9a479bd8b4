/*
 * Shows the RAID configurations a search found: a list, the volumes and root entries of the chosen
 * one, and its properties and disks. Configurations enter FStore through AddRaid() or
 * SetConfigs(); FillConfigList() turns them into rows, and ConfigSelected() rebuilds the tree and
 * the properties from the row's store number. FFilling silences the list and check box handlers
 * while code changes them, and UpdateActions() derives the action states afterwards. The result
 * page at the end wraps the same frame in check box mode and passes on whether anything is
 * checked. Call PrepareInfo() before SetConfigs(), which only adds.
 */
#include "uRaidConfig.h"

#include "e_uDrives.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "e_uRaid.h"
#include "uFunctions.h"
#include "uInterfaceFunc.h"
#include "uListBox.h"
#include "uRaidPageTools.h"
#include "uSplitter.h"
#include "uSystemIcons.h"
#include "uTreeView.h"

#include <QAction>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

QString Q(const std::string& AText)
{
    return QString::fromStdString(AText);
}

// Holds the configuration's number in FStore; with variants hidden, a row's position in the list
// need not be that number, so ItemConfig() translates.
constexpr int cItemConfigRole = Qt::UserRole + 41;
constexpr int32_t cRowHeight = 24;
constexpr int32_t cDiskRowHeight = 22;
constexpr int32_t cMinimumTreeWidth = 200;

} // namespace

// Builds the widgets, then the actions, then the handlers. SetCheckBoxMode() and ChangeLanguage()
// come last because they use these: the first runs UpdateActions(), which reads the list and the
// tree and sets the actions. The frame starts without check boxes.
TfrmRaidConfig::TfrmRaidConfig(QWidget* AOwner) : QWidget(AOwner)
{
    setObjectName(QStringLiteral("frmRaidConfig"));
    resize(876, 540);
    auto* Root = new QVBoxLayout(this);
    Root->setContentsMargins(0, 0, 0, 0);

    laShowAll = new QWidget(this);
    auto* ShowAllLayout = new QHBoxLayout(laShowAll);
    ShowAllLayout->setContentsMargins(0, 0, 0, 4);
    cbShowAll = new QCheckBox(QStringLiteral("Show all variants"), laShowAll);
    ShowAllLayout->addWidget(cbShowAll);
    ShowAllLayout->addStretch(1);
    laShowAll->hide();
    Root->addWidget(laShowAll);

    auto* Middle = new QHBoxLayout();
    Middle->setContentsMargins(0, 0, 0, 0);
    spConfig = new TSplitter(this);
    spConfig->SetAlign(TSplitterAlign::Left);
    spConfig->setHandleWidth(TSplitter::cThickness);
    laConfig = new QWidget(spConfig);
    auto* ConfigLayout = new QVBoxLayout(laConfig);
    ConfigLayout->setContentsMargins(0, 0, 0, 0);
    lblConfig = new QLabel(QStringLiteral("Found configurations:"), laConfig);
    lbConfig = new TListBox(laConfig);
    lbConfig->setObjectName(QStringLiteral("lbConfig"));
    // The list's items carry check boxes and the broken ones their red text: the standard item
    // painter draws both.
    lbConfig->setItemDelegate(new QStyledItemDelegate(lbConfig));
    ConfigLayout->addWidget(lblConfig);
    ConfigLayout->addWidget(lbConfig, 1);
    laFiles = new QWidget(spConfig);
    auto* FilesLayout = new QVBoxLayout(laFiles);
    FilesLayout->setContentsMargins(0, 0, 0, 0);
    lblVolumes = new QLabel(QStringLiteral("RAID volumes:"), laFiles);
    tvFiles = new TTreeView(laFiles);
    tvFiles->setObjectName(QStringLiteral("tvFiles"));
    tvFiles->SetImages(SystemIcons);
    FilesLayout->addWidget(lblVolumes);
    FilesLayout->addWidget(tvFiles, 1);
    spConfig->addWidget(laConfig);
    spConfig->addWidget(laFiles);
    spConfig->setSizes({180, 400});
    Middle->addWidget(spConfig, 1);

    laProperties = new QWidget(this);
    laProperties->setFixedWidth(280);
    auto* PropertiesLayout = new QVBoxLayout(laProperties);
    PropertiesLayout->setContentsMargins(32, 0, 0, 0);
    lblProperties = new QLabel(QStringLiteral("RAID properties:"), laProperties);
    laPropertiesInfo = new QWidget(laProperties);
    auto* InfoLayout = new QVBoxLayout(laPropertiesInfo);
    InfoLayout->setContentsMargins(0, 0, 0, 0);
    InfoLayout->setSpacing(0);
    lblRaidDisksCaption = new QLabel(QStringLiteral("RAID disks:"), laProperties);
    laRaidDisks = new QWidget(laProperties);
    auto* DisksLayout = new QVBoxLayout(laRaidDisks);
    DisksLayout->setContentsMargins(0, 0, 0, 0);
    DisksLayout->setSpacing(0);
    PropertiesLayout->addWidget(lblProperties);
    PropertiesLayout->addWidget(laPropertiesInfo);
    PropertiesLayout->addSpacing(4);
    PropertiesLayout->addWidget(lblRaidDisksCaption);
    PropertiesLayout->addWidget(laRaidDisks);
    PropertiesLayout->addStretch(1);
    Middle->addWidget(laProperties);
    Root->addLayout(Middle, 1);

    laButtons = new QWidget(this);
    auto* ButtonsLayout = new QHBoxLayout(laButtons);
    ButtonsLayout->setContentsMargins(0, 6, 0, 0);
    btnSelectNormal = new QToolButton(laButtons);
    btnClearSelection = new QToolButton(laButtons);
    btnSelectAll = new QToolButton(laButtons);
    ButtonsLayout->addWidget(btnSelectNormal);
    ButtonsLayout->addWidget(btnClearSelection);
    ButtonsLayout->addWidget(btnSelectAll);
    ButtonsLayout->addStretch(1);
    Root->addWidget(laButtons);

    actSelect = new QAction(QStringLiteral("Select"), this);
    actSelectAll = new QAction(QStringLiteral("Select All"), this);
    actSelectNormal = new QAction(QStringLiteral("Select non-broken"), this);
    actClearSelection = new QAction(QStringLiteral("Clear Selection"), this);
    actHexViewer = new QAction(QStringLiteral("Hex Viewer"), this);
    actProperties = new QAction(QStringLiteral("Properties"), this);
    pmConfig = new QMenu(this);
    pmConfig->addAction(actSelect);
    pmConfig->addSeparator();
    pmConfig->addAction(actSelectAll);
    pmConfig->addAction(actSelectNormal);
    pmConfig->addAction(actClearSelection);
    pmFiles = new QMenu(this);
    pmFiles->addAction(actHexViewer);
    pmFiles->addAction(actProperties);
    // The buttons show the same actions as the context menu, so a text or enabled state set on an
    // action changes both.
    btnSelectNormal->setDefaultAction(actSelectNormal);
    btnClearSelection->setDefaultAction(actClearSelection);
    btnSelectAll->setDefaultAction(actSelectAll);
    connect(actSelect, &QAction::triggered, this, Guarded([this] { actSelectExecute(); }));
    connect(actSelectAll, &QAction::triggered, this, Guarded([this] { actSelectAllExecute(); }));
    connect(actSelectNormal, &QAction::triggered, this, Guarded([this] { actSelectNormalExecute(); }));
    connect(actClearSelection, &QAction::triggered, this, Guarded([this] { actClearSelectionExecute(); }));
    connect(actHexViewer, &QAction::triggered, this, Guarded([this] { actHexViewerExecute(); }));
    connect(actProperties, &QAction::triggered, this, Guarded([this] { actPropertiesExecute(); }));

    lbConfig->setContextMenuPolicy(Qt::CustomContextMenu);
    // A list reports the point in viewport coordinates, so the viewport does the mapping.
    connect(lbConfig, &QWidget::customContextMenuRequested, this,
            Guarded([this](const QPoint& APoint) { pmConfig->popup(lbConfig->viewport()->mapToGlobal(APoint)); }));
    // Filling the list also moves the current row; FFilling keeps those moves from rebuilding the
    // tree each time, and FillConfigList() calls ConfigSelected() once at its end.
    connect(lbConfig, &QListWidget::currentRowChanged, this, Guarded([this] {
                if (!FFilling)
                    ConfigSelected();
            }));
    connect(lbConfig, &QListWidget::itemChanged, this, Guarded([this] {
                if (!FFilling)
                    UpdateActions();
            }));
    tvFiles->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(tvFiles, &QWidget::customContextMenuRequested, this, Guarded([this](const QPoint& APoint) {
                if (FShowCheckBoxes)
                    pmFiles->popup(tvFiles->viewport()->mapToGlobal(APoint));
            }));
    connect(tvFiles, &TTreeView::Change, this, Guarded([this] { UpdateActions(); }));
    connect(cbShowAll, &QCheckBox::toggled, this, Guarded([this] {
                if (!FFilling)
                    cbShowAllChange();
            }));
    // RAID items stay open; a folder opens only when it has entries.
    tvFiles->OnCollapsing = Guarded([](TTreeView*, TTreeViewItem* AItem, bool& AAllow) {
        // Only RAID items have no parent, so only they are kept from collapsing.
        AAllow = AItem != nullptr && AItem->ParentItem() != nullptr;
    });
    tvFiles->OnExpanding = Guarded([](TTreeView*, TTreeViewItem* AItem, bool& AAllow) {
        TTreeViewItem* First = AItem != nullptr ? AItem->GetFirstChild() : nullptr;
        AAllow = First != nullptr && !First->Text().isEmpty();
    });
    tvFiles->OnCompare = Guarded([](TTreeViewItem* A, TTreeViewItem* B) {
        return TRootEntryTree::Compare(A->Text().toStdString(), A->ImageIndex(), B->Text().toStdString(),
                                       B->ImageIndex());
    });
    // In a frame 876 wide the limit is 876 - 280 - 200 = 396, and a drag to 450 is cut to that. In
    // a frame narrower than 480 the difference is negative and 0 takes its place.
    spConfig->OnCanResize = Guarded([this](float& ANewSize, bool&) {
        const float Limit = float(width() - laProperties->width() - cMinimumTreeWidth);
        ANewSize = std::min(ANewSize, std::max(Limit, 0.0f));
    });
    SetCheckBoxMode(false);
    ChangeLanguage();
}

TfrmRaidConfig::~TfrmRaidConfig()
{
    FStore.Clear();
}

// The buttons take their text from the actions, so they are fitted only after the actions have
// theirs. PrepareInfo() calls this again, which lets a change of language reach the frame before
// the next results.
void TfrmRaidConfig::ChangeLanguage()
{
    actSelect->setText(LangText(Lang::e_Controls, 24, "Select"));
    actSelectAll->setText(LangText(Lang::e_Controls, 27, "Select All"));
    actClearSelection->setText(LangText(Lang::e_Controls, 28, "Clear Selection"));
    actProperties->setText(LangText(Lang::e_Controls, 36, "Properties"));
    actHexViewer->setText(LangText(Lang::s_HexViewer, 0, "Hex Viewer"));
    actSelectNormal->setText(LangText(Lang::RaidProgress, 7, "Select non-broken"));
    cbShowAll->setText(LangText(Lang::RaidProgress, 9, "Show all variants"));
    lblConfig->setText(LangText(Lang::RaidProgress, 4, "Found configurations:"));
    lblVolumes->setText(LangText(Lang::RaidProgress, 5, "RAID volumes:"));
    lblProperties->setText(LangText(Lang::RaidProgress, 6, "RAID properties:"));
    lblRaidDisksCaption->setText(LangText(Lang::e_Raid, 24, "RAID disks:"));
    for (QToolButton* Button : {btnSelectNormal, btnClearSelection, btnSelectAll})
        FitControlWidth(Button, 8, 0);
}

// Empties the frame for new results and unchecks the box for all variants. FFilling is set so that
// clearing the list and the check box does not run their handlers; it must be reset when something
// throws as well, or the frame would ignore the user's clicks from then on.
void TfrmRaidConfig::PrepareInfo()
{
    try {
        ChangeLanguage();
        FFilling = true;
        lbConfig->clear();
        FStore.Clear();
        tvFiles->clear();
        ClearProperties();
        laShowAll->hide();
        cbShowAll->setChecked(false);
        FFilling = false;
        UpdateActions();
    } catch (...) {
        FFilling = false;
    }
}

// Stores one found group and answers False when the store drops it or something throws. The
// callback lets the store read a volume's root entries through the engine; without an engine it
// gets an empty list. With AUpdate the list is refilled at once, keeping the current choice.
bool TfrmRaidConfig::AddRaid(const TRaidsFound& ARaidsFound, const TFileTripleArray& AFiles, bool AUpdate)
{
    try {
        const TRaidConfigStore::TStoreResult Result = FStore.Store(ARaidsFound, AFiles, [](TDriveInfo& AVolume) {
            return Raid != nullptr ? Raid->FindRootFiles(&AVolume) : TFileArray();
        });
        if (Result == TRaidConfigStore::srDropped)
            return false;
        if (AUpdate)
            FillConfigList(false);
        return true;
    } catch (...) {
        return false;
    }
}

void TfrmRaidConfig::SetConfigs(const TRaidConfigs& AValue)
{
    Guarded([&] {
        for (const TRaidConfig& Config : AValue)
            AddRaid(Config.Raids, Config.Files, false);
        const bool AllHidden = FStore.AllHidden();
        FillConfigList(true);
        // isHidden() looks only at the widget's own flag, so the test works even while the page is
        // not on screen. Once the row is shown, the user's setting of the check box is kept.
        // Checking the box here fires toggled, which fills the list a second time, now with the
        // variants.
        if (laShowAll->isHidden() && FShowCheckBoxes && FStore.HasHiddenConfigs()) {
            laShowAll->show();
            // The list is never empty only because every configuration is a hidden variant.
            cbShowAll->setChecked(AllHidden);
        }
    })();
}

TRaidConfigs TfrmRaidConfig::GetAllConfigs() const
{
    return FStore.Configs();
}

// Translates a row into a store number: -1 for no such row, and also when the store does not have
// the configuration, so callers test one value only.
int32_t TfrmRaidConfig::ItemConfig(int32_t AIndex) const
{
    const QListWidgetItem* Item = lbConfig->item(AIndex);
    if (Item == nullptr)
        return -1;
    const int32_t Config = Item->data(cItemConfigRole).toInt();
    return FStore.Config(Config) != nullptr ? Config : -1;
}

// Row -1, when nothing is current, has no item and so counts as unchecked; UpdateActions() relies
// on this.
bool TfrmRaidConfig::IsItemChecked(int32_t AIndex) const
{
    const QListWidgetItem* Item = lbConfig->item(AIndex);
    return Item != nullptr && Item->checkState() == Qt::Checked;
}

void TfrmRaidConfig::SetItemChecked(int32_t AIndex, bool AValue)
{
    if (QListWidgetItem* Item = lbConfig->item(AIndex))
        Item->setCheckState(AValue ? Qt::Checked : Qt::Unchecked);
}

// Joins the RAIDs of the checked rows in list order into one flat list. Without check boxes each
// listed configuration counts as checked; one that is not in the list is left out.
TRaidsFound TfrmRaidConfig::GetCheckedRaids() const
{
    TRaidsFound Result;
    Guarded([&] {
        for (int32_t I = 0; I < lbConfig->count(); ++I) {
            const TRaidConfig* Config = FStore.Config(ItemConfig(I));
            if (Config == nullptr || (FShowCheckBoxes && !IsItemChecked(I)))
                continue;
            Result.insert(Result.end(), Config->Raids.begin(), Config->Raids.end());
        }
    })();
    return Result;
}

// Turns the check boxes of the existing rows on or off; rows added later get theirs in
// FillConfigList(). FFilling covers the loop because changing an item fires itemChanged.
void TfrmRaidConfig::SetCheckBoxMode(bool AValue)
{
    FShowCheckBoxes = AValue;
    FFilling = true;
    for (int32_t I = 0; I < lbConfig->count(); ++I) {
        QListWidgetItem* Item = lbConfig->item(I);
        if (AValue) {
            Item->setFlags(Item->flags() | Qt::ItemIsUserCheckable);
            // Writes the state into the item: without stored data checkState() reads Unchecked,
            // but no box is drawn until a value is there.
            Item->setCheckState(Item->checkState());
        } else {
            Item->setFlags(Item->flags() & ~Qt::ItemIsUserCheckable);
            // An empty variant removes the stored state, and with it the box; clearing the flag
            // alone would only stop the user from changing it.
            Item->setData(Qt::CheckStateRole, QVariant());
        }
    }
    FFilling = false;
    laButtons->setVisible(AValue);
    if (AValue && laShowAll->isHidden() && FStore.HasHiddenConfigs())
        laShowAll->show();
    UpdateActions();
}

int32_t TfrmRaidConfig::SelectedConfig() const
{
    return ItemConfig(lbConfig->currentRow());
}

void TfrmRaidConfig::cbShowAllChange()
{
    FillConfigList(true);
}

// Rebuilds the rows from the store. A fresh selection takes the first checked configuration;
// otherwise the current one is found again by its store number, since its row may have moved. A
// kept configuration that is no longer listed falls through to row 0.
void TfrmRaidConfig::FillConfigList(bool AFreshSelection)
{
    try {
        // Read before clear(), which empties the current row.
        const int32_t Keep = AFreshSelection ? -1 : SelectedConfig();
        FFilling = true;
        lbConfig->clear();
        const std::vector<TRaidConfigItem> Items =
            FStore.ListItems(cbShowAll->isChecked(), [](int32_t APosition, const TRaidFound& ARaid) {
                const std::string Name =
                    FormatText(LangPattern(Lang::RaidProgress, 8, "Configuration %d"), {APosition});
                return FormatText("%s (%s)", {Name, Raid->GetType(ARaid.Info.RaidType, false, false)});
            });
        int32_t Select = -1;
        for (const TRaidConfigItem& Entry : Items) {
            // The constructor with the list as parent appends the row itself, which is why count()
            // - 1 is this entry's row below.
            auto* Item = new TListBoxItem(Q(Entry.Text), lbConfig);
            Item->setData(cItemConfigRole, Entry.Config);
            if (FShowCheckBoxes) {
                Item->setFlags(Item->flags() | Qt::ItemIsUserCheckable);
                Item->setCheckState(Entry.Checked ? Qt::Checked : Qt::Unchecked);
            }
            if (Entry.Broken)
                Item->setForeground(QColor::fromRgba(cBrokenColor));
            if (Entry.Config == Keep)
                Select = lbConfig->count() - 1;
        }
        // With nothing to keep, the first checked configuration; else the first one.
        if (Keep < 0) {
            for (size_t I = 0; I < Items.size() && Select < 0; ++I)
                if (Items[I].Checked)
                    Select = static_cast<int32_t>(I);
        }
        if (Select < 0 && lbConfig->count() > 0)
            Select = 0;
        lbConfig->setCurrentRow(Select);
        FFilling = false;
        // The handler was silent while FFilling was set, so the panes are refreshed here by hand,
        // even when the row number is the same as before.
        ConfigSelected();
    } catch (...) {
        FFilling = false;
    }
}

// Rebuilds the tree and the properties for the current row. Without one Config is -1: both fill
// methods return at once, and the old content is gone because it is cleared first.
void TfrmRaidConfig::ConfigSelected()
{
    Guarded([&] {
        const int32_t Config = SelectedConfig();
        tvFiles->BeginUpdate();
        tvFiles->clear();
        FillVolumesTree(Config);
        tvFiles->EndUpdate();
        ClearProperties();
        FillProperties(Config);
        laPropertiesInfo->setVisible(Config >= 0);
        UpdateActions();
    })();
}

// Makes two levels above the root entries: one item per RAID and under it one per volume. Several
// RAIDs are numbered from 0 to tell equal types apart.
void TfrmRaidConfig::FillVolumesTree(int32_t AConfig)
{
    const TRaidConfig* Config = FStore.Config(AConfig);
    if (Config == nullptr || Raid == nullptr)
        return;
    const bool Several = Config->Raids.size() > 1;
    for (size_t R = 0; R < Config->Raids.size(); ++R) {
        const TRaidFound& Found = Config->Raids[R];
        std::string Name = Raid->GetType(Found.Info.RaidType, true, false);
        if (Several)
            Name = FormatText("%s %d", {Name, static_cast<int64_t>(R)});
        TTreeViewItem* RaidItem = tvFiles->AddItem(nullptr, Q(Name));
        RaidItem->SetImageIndex(StandardIcons.DiskNormal);
        // The target is the pair of indexes that SelectedTreeDrive() reads back; volume -1 stands
        // for the RAID as a whole.
        SetItemTarget(RaidItem, static_cast<int32_t>(R), -1);
        for (size_t V = 0; V < Found.Drives.size(); ++V) {
            TTreeViewItem* VolumeItem = tvFiles->AddItem(RaidItem, QString());
            VolumeItem->SetImageIndex(StandardIcons.DiskNormal);
            SetItemTarget(VolumeItem, static_cast<int32_t>(R), static_cast<int32_t>(V));
            // Files is indexed like Raids and Drives but may be shorter, so both indexes are
            // checked; a volume without files gets no entries.
            if (R < Config->Files.size() && V < Config->Files[R].size())
                AddRootEntryItems(tvFiles, VolumeItem, TRootEntryTree::Build(Config->Files[R][V]));
            // Comes after the entries, because the caption is built with the item's count.
            VolumeItem->SetText(Q(Raid->GetDriveCaption(Found.Drives[V], VolumeItem->Count())));
        }
        if (!Found.Drives.empty())
            RaidItem->SetExpanded(true);
    }
}

// Deleting a row's widget takes its labels with it and removes it from the layout. The vectors
// then hold dead pointers and must be emptied before PropertyRows() or MemberRows() reads them.
void TfrmRaidConfig::ClearProperties()
{
    for (TPropertiesItem& Item : FPropertiesItems)
        delete Item.laParent;
    FPropertiesItems.clear();
    // A member row is the parent of its icon and its label.
    for (TPropertiesDisk& Disk : FPropertiesDisks)
        delete Disk.imgIcon->parentWidget();
    FPropertiesDisks.clear();
}

void TfrmRaidConfig::AddPropertyRow(const std::string& ACaption, const std::string& AValue, bool ARed)
{
    TPropertiesItem Item;
    Item.laParent = new QWidget(laPropertiesInfo);
    Item.laParent->setFixedHeight(cRowHeight);
    auto* Layout = new QHBoxLayout(Item.laParent);
    Layout->setContentsMargins(0, 0, 0, 0);
    Layout->setSpacing(8);
    Item.lblCaption = new QLabel(Q(ACaption), Item.laParent);
    Item.lblCaption->setFixedWidth(120);
    Item.lblValue = new QLabel(Q(AValue), Item.laParent);
    for (QLabel* Label : {Item.lblCaption, Item.lblValue}) {
        Label->setTextFormat(Qt::PlainText);
        Label->setWordWrap(false);
    }
    if (ARed) {
        QPalette Palette = Item.lblValue->palette();
        Palette.setColor(QPalette::WindowText, QColor::fromRgba(cBrokenColor));
        Item.lblValue->setPalette(Palette);
    }
    Layout->addWidget(Item.lblCaption);
    Layout->addWidget(Item.lblValue, 1);
    laPropertiesInfo->layout()->addWidget(Item.laParent);
    UpdateCutTextHint(Item.lblCaption, 0);
    UpdateCutTextHint(Item.lblValue, 0);
    FPropertiesItems.push_back(Item);
}

// Starts from the icon and text of a missing disk and replaces both when the drive number is in
// the list. A mounted drive shows its caption alone; any other reads like Drive 9 (caption), size.
void TfrmRaidConfig::AddPropertyDisk(const TRaidDisk& ADisk)
{
    auto* Row = new QWidget(laRaidDisks);
    Row->setFixedHeight(cDiskRowHeight);
    auto* Layout = new QHBoxLayout(Row);
    Layout->setContentsMargins(0, 0, 0, 0);
    Layout->setSpacing(6);
    TPropertiesDisk Disk;
    Disk.imgIcon = new QLabel(Row);
    Disk.imgIcon->setFixedSize(16, 16);
    Disk.lblName = new QLabel(Row);
    // A label would otherwise guess the format and could take a caption with angle brackets for
    // rich text.
    Disk.lblName->setTextFormat(Qt::PlainText);
    Disk.lblName->setWordWrap(false);
    int32_t Icon = StandardIcons.DiskDeleted;
    std::string Name = LangPattern(Lang::e_Raid, 16, "Missing disk");
    if (Drives != nullptr && !Drives->IsWrongNumber(ADisk.DriveNumber)) {
        TDriveInfo& Drive = Drives->List[static_cast<size_t>(ADisk.DriveNumber)];
        Icon = Drive.DriveIcon;
        if (Drives->IsMounted(ADisk.DriveNumber))
            Name = Drive.Caption;
        else
            Name = FormatText("%s (%s), %s", {FormatText(LangPattern(Lang::e_Drives, 21, "Drive %s"), {Drive.Drive}),
                                              Drive.Caption, GetShortSizeCaption(Drives->GetSize(&Drive))});
    }
    if (SystemIcons != nullptr)
        Disk.imgIcon->setPixmap(SystemIcons->GetBitmap(Icon, 16));
    Disk.lblName->setText(Q(Name));
    Layout->addWidget(Disk.imgIcon, 0, Qt::AlignTop);
    Layout->addWidget(Disk.lblName, 1);
    laRaidDisks->layout()->addWidget(Row);
    UpdateCutTextHint(Disk.lblName, 0);
    FPropertiesDisks.push_back(Disk);
}

// Describes the first RAID of the configuration only, also when the tree shows several. Rows such
// as block order appear only for types that have them, so the number of rows varies.
void TfrmRaidConfig::FillProperties(int32_t AConfig)
{
    const TRaidConfig* Config = FStore.Config(AConfig);
    if (Config == nullptr || Config->Raids.empty() || Raid == nullptr)
        return;
    const TRaidInfo& Info = Config->Raids.front().Info;
    const TRaidType Type = Info.RaidType;
    AddPropertyRow(LangPattern(Lang::e_Raid, 17, "RAID type"), Raid->GetType(Type, true, true), false);
    AddPropertyRow(LangPattern(Lang::s_Properties, 9, "Size"), GetSizeCaption(Raid->GetSize(Info), 0), false);
    if (Raid->HasBlockOrders(Type))
        AddPropertyRow(LangPattern(Lang::e_Raid, 18, "Block order"), Raid->GetBlockOrder(Info.BlockOrder), false);
    if (Raid->HasBlockSizes(Type))
        AddPropertyRow(LangPattern(Lang::e_Raid, 19, "Block size"), Raid->GetBlockSize(Info, false), false);
    if (Raid->HasDisksInGroup(Type))
        AddPropertyRow(LangPattern(Lang::e_Raid, 20, "Disks in group"), FormatNumber(Info.DisksInGroup), false);
    if (Raid->HasParityGroupOffset(Type))
        AddPropertyRow(LangPattern(Lang::e_Raid, 21, "Parity group offset"),
                       Info.ParityGroupOffset ? LangPattern(Lang::e_General, 21, "Yes")
                                              : LangPattern(Lang::e_General, 22, "No"),
                       false);
    // A count of 0 is left out, even for a type that can rotate parity.
    if (Raid->HasRotateParity(Type) && Info.RotateParity > 0)
        AddPropertyRow(LangPattern(Lang::e_Raid, 22, "Rotate parity count"), FormatNumber(Info.RotateParity), false);
    AddPropertyRow(LangPattern(Lang::s_Properties, 18, "Bytes per sector"), FormatNumber(Info.BytesPerSector), false);
    if (Info.ByteOrder != rboAuto && Info.ByteOrder != rboStandard)
        AddPropertyRow(LangPattern(Lang::e_Raid, 31, "Byte order"), Raid->GetByteOrder(Info.ByteOrder), false);
    // The only row that can be red; UpdateActions() applies the same test to the same RAID, so the
    // red status and the action for non-broken ones agree.
    AddPropertyRow(LangPattern(Lang::e_Raid, 23, "Status"), Raid->GetStatus(Info.Status), Raid->IsRaidBroken(Info));
    for (const TRaidDisk& Disk : Info.Disks)
        AddPropertyDisk(Disk);
    // Three disks give 3 * 22 - 6 = 60; without disks the result would be -6, so 0 is the lower
    // bound.
    laRaidDisks->setFixedHeight(std::max<int32_t>(0, int32_t(Info.Disks.size()) * cDiskRowHeight - 6));
    UpdateCutTextHint(lblRaidDisksCaption, 0);
}

std::vector<std::pair<std::string, std::string>> TfrmRaidConfig::PropertyRows() const
{
    std::vector<std::pair<std::string, std::string>> Rows;
    for (const TPropertiesItem& Item : FPropertiesItems)
        Rows.emplace_back(Item.lblCaption->text().toStdString(), Item.lblValue->text().toStdString());
    return Rows;
}

std::vector<std::string> TfrmRaidConfig::MemberRows() const
{
    std::vector<std::string> Rows;
    for (const TPropertiesDisk& Disk : FPropertiesDisks)
        Rows.push_back(Disk.lblName->text().toStdString());
    return Rows;
}

bool TfrmRaidConfig::TreeItemTarget(const TTreeViewItem* AItem, int32_t& ARaid, int32_t& AVolume) const
{
    return ItemTarget(AItem, ARaid, AVolume);
}

// A volume item gives a copy of its record; a RAID item (volume -1) gives the record the engine
// makes for the RAID as a whole. On False ADrive is untouched. The indexes come from the tree item
// and are checked against the configuration before use.
bool TfrmRaidConfig::SelectedTreeDrive(TDriveInfo& ADrive) const
{
    const TRaidConfig* Config = FStore.Config(SelectedConfig());
    int32_t R = -1, V = -1;
    if (Config == nullptr || Raid == nullptr || !TreeItemTarget(tvFiles->Selected(), R, V) || R < 0 ||
        R >= static_cast<int32_t>(Config->Raids.size()))
        return false;
    const TRaidFound& Found = Config->Raids[static_cast<size_t>(R)];
    if (V >= 0) {
        if (V >= static_cast<int32_t>(Found.Drives.size()))
            return false;
        ADrive = Found.Drives[static_cast<size_t>(V)];
        return true;
    }
    ADrive = Raid->GetRaidPhysical(Found.Info);
    return true;
}

// Derives the action states in one pass over the rows. With one checked row and one unchecked
// broken row, Select All and Clear Selection are enabled, but Select non-broken is not, as no
// sound row is unchecked. Without check boxes the three flags stay False and their actions
// disabled.
void TfrmRaidConfig::UpdateActions()
{
    Guarded([&] {
        bool SomeUnchecked = false, SomeUncheckedSound = false, SomeChecked = false;
        if (FShowCheckBoxes && Raid != nullptr) {
            for (int32_t I = 0; I < lbConfig->count(); ++I) {
                const bool Checked = IsItemChecked(I);
                SomeChecked = SomeChecked || Checked;
                if (!Checked) {
                    SomeUnchecked = true;
                    const TRaidConfig* Config = FStore.Config(ItemConfig(I));
                    if (Config != nullptr && !Config->Raids.empty() && !Raid->IsRaidBroken(Config->Raids.front().Info))
                        SomeUncheckedSound = true;
                }
            }
        }
        const int32_t Current = lbConfig->currentRow();
        actSelect->setEnabled(FShowCheckBoxes && Current >= 0);
        actSelect->setText(FShowCheckBoxes && IsItemChecked(Current) ? LangText(Lang::e_Controls, 25, "Unselect")
                                                                     : LangText(Lang::e_Controls, 24, "Select"));
        actSelectAll->setEnabled(SomeUnchecked);
        actSelectNormal->setEnabled(SomeUncheckedSound);
        actClearSelection->setEnabled(SomeChecked);
        int32_t R = -1, V = -1;
        const bool DriveItem = FShowCheckBoxes && TreeItemTarget(tvFiles->Selected(), R, V);
        actHexViewer->setEnabled(DriveItem);
        actProperties->setEnabled(DriveItem);
        // In check box mode the owner hears after each update whether any row is checked; without
        // check boxes it is told nothing.
        if (FShowCheckBoxes && OnSetNextEnabled)
            OnSetNextEnabled(this, SomeChecked);
    })();
}

void TfrmRaidConfig::actSelectExecute()
{
    const int32_t Current = lbConfig->currentRow();
    if (!FShowCheckBoxes || Current < 0)
        return;
    SetItemChecked(Current, !IsItemChecked(Current));
    UpdateActions();
}

void TfrmRaidConfig::actSelectAllExecute()
{
    if (!FShowCheckBoxes || lbConfig->count() == 0)
        return;
    for (int32_t I = 0; I < lbConfig->count(); ++I)
        SetItemChecked(I, true);
    UpdateActions();
}

// Sets each row both ways: sound configurations are checked and broken ones unchecked, even those
// the user had checked by hand.
void TfrmRaidConfig::actSelectNormalExecute()
{
    if (!FShowCheckBoxes || lbConfig->count() == 0 || Raid == nullptr)
        return;
    for (int32_t I = 0; I < lbConfig->count(); ++I) {
        const TRaidConfig* Config = FStore.Config(ItemConfig(I));
        SetItemChecked(I,
                       Config != nullptr && !Config->Raids.empty() && !Raid->IsRaidBroken(Config->Raids.front().Info));
    }
    UpdateActions();
}

void TfrmRaidConfig::actClearSelectionExecute()
{
    if (!FShowCheckBoxes || lbConfig->count() == 0)
        return;
    for (int32_t I = 0; I < lbConfig->count(); ++I)
        SetItemChecked(I, false);
    UpdateActions();
}

void TfrmRaidConfig::actHexViewerExecute()
{
    Guarded([&] {
        // The drive is not in the drive list: the viewer reads it through its record.
        TDriveInfo Drive;
        if (FShowCheckBoxes && SelectedTreeDrive(Drive))
            ShowDriveHexViewer(&Drive, 0);
    })();
}

void TfrmRaidConfig::actPropertiesExecute()
{
    Guarded([&] {
        TDriveInfo Drive;
        if (FShowCheckBoxes && SelectedTreeDrive(Drive))
            ShowDriveProperties(&Drive, false);
    })();
}

// Applies the splitter's limit again when the frame gets narrower. At a width of 700 the limit is
// 220: a list of 300 shrinks to 220 and the tree gains the 80, so the sum stays the same.
void TfrmRaidConfig::LimitListWidth()
{
    const int32_t Limit = std::max(0, width() - laProperties->width() - cMinimumTreeWidth);
    QList<int> Sizes = spConfig->sizes();
    if (Sizes.size() == 2 && Sizes[0] > Limit) {
        Sizes[1] += Sizes[0] - Limit;
        Sizes[0] = Limit;
        spConfig->setSizes(Sizes);
    }
}

void TfrmRaidConfig::resizeEvent(QResizeEvent* AEvent)
{
    QWidget::resizeEvent(AEvent);
    LimitListWidth();
}

// ---------------------------------------------------------------------------------------------
// The result page
// ---------------------------------------------------------------------------------------------

TfrmRaidResult::TfrmRaidResult(QWidget* AOwner) : QWidget(AOwner)
{
    setObjectName(QStringLiteral("frmRaidResult"));
    auto* Layout = new QVBoxLayout(this);
    Layout->setContentsMargins(0, 16, 0, 0);
    lblIncomplete = new QLabel(this);
    lblIncomplete->setWordWrap(true);
    lblIncomplete->hide();
    Layout->addWidget(lblIncomplete);
    frmRaidConfig = new TfrmRaidConfig(this);
    Layout->addWidget(frmRaidConfig);
    frmRaidConfig->SetCheckBoxMode(true);
    // Passes the state on with this page as the sender. The page's own handler is looked up at
    // each call, so it may be set after construction.
    frmRaidConfig->OnSetNextEnabled = Guarded([this](QObject*, bool AEnabled) {
        if (OnSetNextEnabled)
            OnSetNextEnabled(this, AEnabled);
    });
}

// The frame is emptied first because SetConfigs() only adds to what the store holds.
// ContinueAnalyse is set to True just while the frame is rebuilt.
void TfrmRaidResult::PrepareInfo(const TRaidConfigs& AValue)
{
    ContinueAnalyse = true;
    frmRaidConfig->PrepareInfo();
    frmRaidConfig->SetConfigs(AValue);
    ContinueAnalyse = false;
}

// Sets the text at each call, also when hiding; until the first call the label is empty and
// hidden.
void TfrmRaidResult::SetIncomplete(bool AValue)
{
    lblIncomplete->setText(IncompleteSearchText());
    lblIncomplete->setVisible(AValue);
}

TRaidsFound TfrmRaidResult::GetRaids() const
{
    TRaidsFound Result;
    for (const TRaidFound& Found : frmRaidConfig->GetCheckedRaids())
        Result.push_back(Found);
    return Result;
}
