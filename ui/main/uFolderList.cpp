// The folder tree of the main window.
#include "uFolderList.h"

#include "e_uFiles.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uFunctions.h"
#include "uMain.h"
#include "uSystemIcons.h"

#include <QMouseEvent>

#include <algorithm>
#include <numeric>

namespace {

QString ToQString(const std::string& AText)
{
    return QString::fromUtf8(AText.data(), static_cast<qsizetype>(AText.size()));
}

std::string ToStdString(const QString& AText)
{
    return AText.toStdString();
}

bool IsAsciiName(const std::string& AText)
{
    return std::all_of(AText.begin(), AText.end(), [](char C) { return static_cast<uint8_t>(C) < 0x80; });
}

// The ranks of the kinds of characters, as the natural comparison orders them, above 0 (the end of
// the name).
uint8_t CharacterRank(uint8_t C)
{
    if (C == '.')
        return 1;
    if (C >= '0' && C <= '9')
        return 3;
    if ((C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z'))
        return 4;
    return 2;
}

std::vector<std::string> SplitPath(const std::string& APath)
{
    std::vector<std::string> Result;
    size_t Start = 0;
    while (Start <= APath.size()) {
        size_t End = APath.find(cPathDelimiter, Start);
        if (End == std::string::npos)
            End = APath.size();
        if (End > Start)
            Result.push_back(APath.substr(Start, End - Start));
        Start = End + 1;
    }
    return Result;
}

// The name a node contributes to a path, as the engine's path of a node makes it.
std::string TreeName(TTreeViewItem* AItem)
{
    bool IsFileNode = false;
    std::string Name = GetTreeItemName(AItem, IsFileNode, true);
    return Name.empty() ? ToStdString(AItem->Text()) : Name;
}

} // namespace

std::string NaturalKey(const std::string& AName)
{
    if (!IsAsciiName(AName))
        return {};
    std::string Key;
    std::string Zeros;
    Key.reserve(AName.size() * 2 + 8);
    size_t I = 0;
    while (I < AName.size()) {
        const auto C = static_cast<uint8_t>(AName[I]);
        if (C >= '0' && C <= '9') {
            size_t End = I;
            while (End < AName.size() && AName[End] >= '0' && AName[End] <= '9')
                ++End;
            size_t Start = I;
            while (Start + 1 < End && AName[Start] == '0')
                ++Start;
            // A digit run sorts by its length without leading zeros, then by its digits; the
            // leading zeros decide only between otherwise equal names, more zeros first.
            const size_t Length = End - Start;
            Key.push_back(static_cast<char>(3));
            for (int Shift = 24; Shift >= 0; Shift -= 8)
                Key.push_back(static_cast<char>((Length >> Shift) & 0xFF));
            Key.append(AName, Start, Length);
            Zeros.push_back(static_cast<char>(0xFF - std::min<size_t>(Start - I, 0xFE)));
            I = End;
            continue;
        }
        Key.push_back(static_cast<char>(CharacterRank(C)));
        Key.push_back(static_cast<char>(C >= 'A' && C <= 'Z' ? C + 32 : C));
        ++I;
    }
    Key.push_back('\0');
    Key += Zeros;
    return Key;
}

// What the sibling order looks at, gathered once per item.
struct TFolderList::TSortRecord
{
    TTreeViewItem* Item = nullptr;
    bool Valid = false;
    bool Deep = false;
    bool Lost = false;
    bool InLost = false;
    int64_t FirstCluster = 0;
    bool Root = false;
    bool SubDrive = false;
    bool Volume = false;
    int32_t Drive = -1;
    std::string Letter;
    std::string Caption;
    std::string Text;
    std::string Key;
    bool HasKey = false;
};

TFolderList::TFolderList(const TServices& AServices, QWidget* AParent)
    : TTreeView(AParent), FServices(AServices), FAdapter(this)
{
    setObjectName("FolderList");
    try {
        if (TFoldersService* Folders = FoldersService())
            Folders->AssignTreeView(this);
        SetBorder(false);
        SetExpandOnSelection(true);
        SetHighlightCursor(crHandPoint);
        SetHideArrowsOnExit(false);
        if (SystemIcons)
            SetImages(SystemIcons);
        OnCompare = [this](TTreeViewItem* A, TTreeViewItem* B) { return CompareNodes(A, B); };
        OnExpanding = [this](TTreeView*, TTreeViewItem* AItem, bool& Allow) { Expanding(AItem, Allow); };
    } catch (...) {
    }
}

TFolderList::~TFolderList()
{
    try {
        OnExpanding = nullptr;
        OnCompare = nullptr;
        if (TFoldersService* Folders = FoldersService())
            Folders->AssignTreeView(nullptr);
    } catch (...) {
    }
}

TFoldersService* TFolderList::FoldersService() const
{
    return FServices.DriveModel ? FServices.DriveModel->Folders() : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Drives and the root order
// ---------------------------------------------------------------------------------------------

void TFolderList::DriveAdded(int32_t Number, bool ASort, bool& SelectMyComputer, int64_t& SelectItemTag)
{
    SelectMyComputer = false;
    SelectItemTag = 0;
    try {
        TFoldersService* Folders = FoldersService();
        if (!Folders || !FServices.DriveModel)
            return;
        TDrivesService& Drives = FServices.DriveModel->Drives();
        if (Drives.IsWrongNumber(Number))
            return;
        const TDriveInfo& Drive = Drives.List()[static_cast<size_t>(Number)];
        const std::string Caption = Drive.Caption;
        const int32_t Icon = Drive.DriveIcon;
        const bool Volume = Drives.IsVolume(Number);
        const bool Physical = Drives.IsPhysical(Number);
        const bool Raid = Drives.IsRaid(Number);
        TTreeViewItem* Group = nullptr;
        bool Mounted = false;
        if (Drives.IsSubDrive(Number)) {
            TTreeViewItem* Parent = Folders->GetSubDriveParentNode(Number);
            if (Parent)
                Folders->AddParent(Caption, Number, cRootCluster, Icon, Parent);
            return;
        }
        if (Volume && Raid) {
            Group = Folders->AddRaidVolumes();
        } else if (Physical && Raid) {
            Group = Folders->AddRaidPhysicalDrives();
        } else if (Drives.IsMounted(Number)) {
            Group = Folders->AddMountedPartitions();
            Mounted = true;
        } else if (Drives.IsFound(Number) ||
                   (Volume && Drive.ReceivedType != rtBySystem && Drive.ReceivedType != rtBySystemAndMBR)) {
            Group = Folders->AddFoundPartitions();
        } else if (Volume) {
            Group = Folders->AddMyComputer();
        } else if (Physical) {
            Group = Folders->AddPhysicalDrives();
        }
        if (!Group)
            return;
        TTreeViewItem* Node = Folders->AddParent(Caption, Number, cRootCluster, Icon, Group);
        if (Mounted && Node)
            SelectItemTag = Node->Tag();
        Group->SetExpanded(true);
        SelectMyComputer = true;
        if (ASort)
            SortRoot();
    } catch (...) {
    }
}

void TFolderList::MoveRootItem(TTreeViewItem* AItem, int32_t AIndex)
{
    FAdapter.Move(AItem, AIndex);
}

void TFolderList::SortRoot()
{
    try {
        BeginUpdate();
        for (auto Code = std::rbegin(cRootOrder); Code != std::rend(cRootOrder); ++Code) {
            for (int32_t I = Count() - 1; I >= 0; --I) {
                TTreeViewItem* Item = CustomItemByIndex(I);
                if (!Item || Item->Tag() != *Code)
                    continue;
                TTreeViewItem* Spacer = CustomItemByIndex(I + 1);
                if (Spacer && Spacer->Tag() != TTreeViewItem::cSeparatorTag)
                    Spacer = nullptr;
                MoveRootItem(Item, 0);
                if (Spacer)
                    MoveRootItem(Spacer, 1);
                break;
            }
        }
    } catch (...) {
    }
    EndUpdate();
}

// ---------------------------------------------------------------------------------------------
// Sibling order
// ---------------------------------------------------------------------------------------------

TFolderList::TSortRecord TFolderList::MakeRecord(TTreeViewItem* AItem, bool AWithKey)
{
    TSortRecord Record;
    Record.Item = AItem;
    Record.Text = ToStdString(AItem->Text());
    if (AWithKey) {
        Record.Key = NaturalKey(Record.Text);
        Record.HasKey = IsAsciiName(Record.Text);
    }
    if (!FServices.DriveModel)
        return Record;
    TFilesService& Files = FServices.DriveModel->Files();
    const int64_t Tag = AItem->Tag();
    if (Tag < 0 || Files.IsWrongNumber(Tag))
        return Record;
    const TFile* File = Files.File(Tag);
    if (!File)
        return Record;
    Record.Valid = true;
    Record.Deep = Files.IsDeepAnalyse(Tag);
    Record.Lost = Files.IsLostAndFound(Tag);
    Record.InLost = File->ParentCluster == cLostAndFoundCluster;
    Record.FirstCluster = File->FileInfo.FirstCluster;
    TDrivesService& Drives = FServices.DriveModel->Drives();
    const int32_t Drive = File->FileInfo.aDriveNumber;
    if (Files.IsRootDir(Tag) && !Drives.IsWrongNumber(Drive)) {
        Record.Root = true;
        Record.Drive = Drive;
        Record.SubDrive = Drives.IsSubDrive(Drive);
        Record.Volume = Drives.IsVolume(Drive);
        const TDriveInfo& Info = Drives.List()[static_cast<size_t>(Drive)];
        Record.Letter = Info.DriveLetter;
        Record.Caption = Info.Caption;
    }
    return Record;
}

int32_t TFolderList::CompareRecords(const TSortRecord& A, const TSortRecord& B) const
{
    int32_t Result = 0;
    if (A.Valid && B.Valid) {
        if (A.Deep != B.Deep)
            return A.Deep ? -1 : 1;
        if (A.Lost != B.Lost)
            return A.Lost ? -1 : 1;
        if (A.InLost && B.InLost) {
            if (A.FirstCluster != B.FirstCluster)
                Result = A.FirstCluster < B.FirstCluster ? -1 : 1;
        } else if (A.Root && B.Root) {
            if (A.SubDrive && B.SubDrive) {
                if (A.Drive != B.Drive)
                    Result = A.Drive < B.Drive ? -1 : 1;
            } else if (A.Volume && B.Volume) {
                if (!A.Letter.empty() && !B.Letter.empty())
                    Result = CompareNatural(A.Letter, B.Letter);
                else if (A.Letter.empty() != B.Letter.empty())
                    Result = A.Letter.empty() ? 1 : -1;
                else
                    Result = CompareNatural(A.Caption, B.Caption);
            }
        }
    }
    if (Result != 0)
        return Result;
    if (A.HasKey && B.HasKey) {
        const int Order = A.Key.compare(B.Key);
        return Order < 0 ? -1 : (Order > 0 ? 1 : 0);
    }
    return CompareNatural(A.Text, B.Text);
}

int32_t TFolderList::CompareNodes(TTreeViewItem* A, TTreeViewItem* B)
{
    try {
        if (!A || !B)
            return 0;
        return CompareRecords(MakeRecord(A, false), MakeRecord(B, false));
    } catch (...) {
        return 0;
    }
}

void TFolderList::SortChildren(TTreeViewItem* AParent)
{
    try {
        QTreeWidgetItem* Parent = AParent ? static_cast<QTreeWidgetItem*>(AParent) : invisibleRootItem();
        const int32_t Size = Parent->childCount();
        if (Size < 2)
            return;
        std::vector<TSortRecord> Records;
        Records.reserve(static_cast<size_t>(Size));
        for (int32_t I = 0; I < Size; ++I) {
            auto* Item = dynamic_cast<TTreeViewItem*>(Parent->child(I));
            if (!Item)
                return;
            Records.push_back(MakeRecord(Item, true));
        }
        std::vector<int32_t> Order(Records.size());
        std::iota(Order.begin(), Order.end(), 0);
        std::stable_sort(Order.begin(), Order.end(), [&](int32_t X, int32_t Y) {
            return CompareRecords(Records[static_cast<size_t>(X)], Records[static_cast<size_t>(Y)]) < 0;
        });
        if (std::is_sorted(Order.begin(), Order.end()))
            return;
        // Taking the items out forgets which of them were expanded and which was selected.
        std::vector<QTreeWidgetItem*> Expanded;
        std::vector<QTreeWidgetItem*> Pending;
        for (int32_t I = 0; I < Size; ++I)
            Pending.push_back(Parent->child(I));
        while (!Pending.empty()) {
            QTreeWidgetItem* Item = Pending.back();
            Pending.pop_back();
            if (Item->isExpanded()) {
                Expanded.push_back(Item);
                for (int I = 0; I < Item->childCount(); ++I)
                    Pending.push_back(Item->child(I));
            }
        }
        TTreeViewItem* WasSelected = Selected();
        BeginUpdate();
        const QList<QTreeWidgetItem*> Taken = Parent->takeChildren();
        QList<QTreeWidgetItem*> Sorted;
        Sorted.reserve(Taken.size());
        for (const int32_t Index : Order)
            Sorted.push_back(Taken[Index]);
        Parent->addChildren(Sorted);
        for (QTreeWidgetItem* Item : Expanded)
            Item->setExpanded(true);
        if (WasSelected)
            SetSelected(WasSelected);
        EndUpdate();
    } catch (...) {
    }
}

void TFolderList::ItemDeleting(TTreeViewItem* AItem)
{
    try {
        if (AItem && OnItemDeleting)
            OnItemDeleting(AItem);
    } catch (...) {
    }
}

void TFolderList::ChangeLanguage()
{
    try {
        if (Count() == 0)
            return;
        BeginUpdate();
        for (int32_t I = 0; I < Count(); ++I) {
            TTreeViewItem* Item = CustomItemByIndex(I);
            if (!Item)
                continue;
            std::string Caption;
            switch (Item->Tag()) {
            case cGroupCustomFolders:
                Caption = Lang::e_General[10];
                break;
            case cGroupMyComputer:
                Caption = Lang::e_General[15];
                break;
            case cGroupRaidDisks:
                Caption = Lang::e_Raid[0];
                break;
            case cGroupFoundPartitions:
                Caption = Lang::e_Drives[2];
                break;
            case cGroupMountedDisks:
                Caption = Lang::e_Drives[3];
                break;
            case cGroupRaidVolumes:
                Caption = Lang::e_Raid[1];
                break;
            case cGroupPhysicalDrives:
                Caption = Lang::e_Drives[1];
                break;
            default:
                break;
            }
            if (!Caption.empty())
                Item->SetText(ToQString(Caption));
            SortChildren(Item);
        }
        EndUpdate();
    } catch (...) {
        if (IsUpdating())
            EndUpdate();
    }
}

// ---------------------------------------------------------------------------------------------
// Opening nodes
// ---------------------------------------------------------------------------------------------

void TFolderList::Expanding(TTreeViewItem* AItem, bool& Allow)
{
    try {
        TFoldersService* Folders = FoldersService();
        if (!AItem || !Folders || !FServices.DriveModel)
            return;
        if (Folders->NodeCanBeAnalysed(AItem)) {
            Allow = false;
            TDriveModelService& Model = *FServices.DriveModel;
            const int32_t Current = Model.Drives().Current();
            int32_t Drive = -1;
            if (AItem->Tag() >= 0)
                if (const TFile* File = Model.Files().File(AItem->Tag()))
                    Drive = File->FileInfo.aDriveNumber;
            if (Model.IsAnalysing() && Drive != Current) {
                if (ShowMessage(Lang::Message[2], mtConfirmation, mbOKCancel) != mrOk)
                    return;
                if (OnChangeAnalysingStatus)
                    OnChangeAnalysingStatus(Current, false);
                ProcessMessages();
            }
        }
        if (OnAnalyse)
            OnAnalyse(AItem->Tag(), false, false, true, AItem, false);
    } catch (...) {
    }
}

void TFolderList::mousePressEvent(QMouseEvent* AEvent)
{
    TTreeView::mousePressEvent(AEvent);
    try {
        if (ViewCategory == vcSearchResults && AEvent->button() == Qt::LeftButton) {
            TTreeViewItem* Item = ItemAt(AEvent->position().toPoint());
            if (Item && Item == Selected())
                DoChange();
        }
    } catch (...) {
    }
}

bool TFolderList::GetSelectedChildByFileIndex(int64_t AFileIndex, TTreeViewItem*& AResult)
{
    try {
        TTreeViewItem* Node = Selected();
        if (!Node || Node->Count() == 0)
            return false;
        for (int32_t I = 0; I < Node->Count(); ++I)
            if (TTreeViewItem* Child = Node->CustomItemByIndex(I); Child && Child->Tag() == AFileIndex) {
                AResult = Child;
                return true;
            }
    } catch (...) {
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Paths
// ---------------------------------------------------------------------------------------------

TTreeViewItem* TFolderList::MatchChild(const std::vector<TTreeViewItem*>& ACandidates, const std::string& AName,
                                       bool AUseTreeNames)
{
    std::vector<QString> Names;
    Names.reserve(ACandidates.size());
    for (TTreeViewItem* Item : ACandidates)
        Names.push_back(AUseTreeNames ? ToQString(TreeName(Item)) : Item->Text());
    const QString Wanted = ToQString(AName);
    for (size_t I = 0; I < ACandidates.size(); ++I)
        if (Names[I] == Wanted)
            return ACandidates[I];
    for (size_t I = 0; I < ACandidates.size(); ++I)
        if (Names[I].compare(Wanted, Qt::CaseInsensitive) == 0)
            return ACandidates[I];
    return nullptr;
}

TTreeViewItem* TFolderList::WalkPath(TTreeViewItem* AStart, const std::vector<std::string>& AComponents, size_t AFrom)
{
    TFoldersService* Folders = FoldersService();
    TTreeViewItem* Current = AStart;
    for (size_t I = AFrom; Current && I < AComponents.size(); ++I) {
        if (OnAnalyse)
            OnAnalyse(Current->Tag(), false, false, false, Current, false);
        if (Current->Count() == 0 || !Folders || Folders->NodeCanBeAnalysed(Current))
            return nullptr;
        std::vector<TTreeViewItem*> Children;
        for (int32_t J = 0; J < Current->Count(); ++J)
            if (TTreeViewItem* Child = Current->CustomItemByIndex(J); Child && Child->Tag() >= 0)
                Children.push_back(Child);
        Current = MatchChild(Children, AComponents[I], true);
    }
    return Current;
}

TTreeViewItem* TFolderList::FindItemByPath(const std::string& APath)
{
    try {
        TFoldersService* Folders = FoldersService();
        if (!Folders || !FServices.DriveModel)
            return nullptr;
        // A folder of this computer: the volume that holds it, then the rest below its mount point.
        if (!APath.empty() && APath[0] == cPathDelimiter) {
            std::string Inner;
            const int32_t Drive = Folders->GetDriveOfCustomPath(APath, Inner);
            TTreeViewItem* Root = Drive >= 0 ? Folders->GetRootNode(Drive) : nullptr;
            if (!Root)
                return nullptr;
            std::vector<std::string> Components{std::string()};
            for (std::string& Name : SplitPath(Inner))
                Components.push_back(std::move(Name));
            return WalkPath(Root, Components, 1);
        }
        const std::vector<std::string> Components = SplitPath(APath);
        if (Components.empty())
            return nullptr;
        std::vector<TTreeViewItem*> Roots;
        for (int32_t I = 0; I < Count(); ++I)
            if (TTreeViewItem* Item = CustomItemByIndex(I); Item && !Item->IsSeparator())
                Roots.push_back(Item);
        std::vector<TTreeViewItem*> Listed;
        for (const TFolder& Folder : Folders->List())
            if (Folder.Item)
                Listed.push_back(Folder.Item);
        TTreeViewItem* First = MatchChild(Roots, Components[0], true);
        if (!First)
            First = MatchChild(Listed, Components[0], true);
        if (!First)
            return nullptr;
        return WalkPath(First, Components, 1);
    } catch (...) {
        return nullptr;
    }
}

void TFolderList::SetNavPath(const std::string& APath)
{
    if (FNavigating)
        return;
    FNavigating = true;
    try {
        BeginUpdate();
        TTreeViewItem* Item = FindItemByPath(APath);
        if (Item && Item != Selected() && Item->ParentItem())
            Item->ParentItem()->FullExpand();
        EndUpdate();
        if (!Item) {
            ShowMessage(FormatText(Lang::Message[3], {APath}), mtWarning, mbOK);
        } else {
            ProcessMessages(true);
            doItemsLayout();
            ProcessMessages(true);
            SetSelected(Item);
            if (OnFoldersChange)
                OnFoldersChange(true);
            if (TFoldersService* Folders = FoldersService(); Folders && Folders->NodeCanBeAnalysed(Item) && OnAnalyse)
                OnAnalyse(Item->Tag(), false, false, false, Item, false);
        }
    } catch (...) {
        if (IsUpdating())
            EndUpdate();
    }
    FNavigating = false;
}
