// The folder tree of the main window.
#include "uFolderList.h"

#include "e_uFiles.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uFunctions.h"
#include "uInterfaceFunc.h"
#include "uNavigation.h"
#include "uSystemIcons.h"

#include <QMouseEvent>

#include <algorithm>
#include <memory>
#include <numeric>
#include <string_view>

namespace {

// QString and std::string are bridged as UTF-8 here: fromUtf8 takes the length explicitly, so zero
// bytes inside the text survive, and ToStdString makes the way back.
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
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
    // pass a plain comparison with 0x80. An empty name counts as ASCII.
    return std::all_of(AText.begin(), AText.end(), [](char C) { return static_cast<uint8_t>(C) < 0x80; });
}

// The ranks of the kinds of characters, as the natural comparison orders them, above 0 (the end of
// the name).
uint8_t CharacterRank(uint8_t C)
{
    if (C == '.')
        return 1;
    // WriteNaturalKey writes this same 3 as the marker of a digit run without calling this
    // function, so the two values have to change together.
    if (C >= '0' && C <= '9')
        return 3;
    if ((C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z'))
        return 4;
    return 2;
}

// Empty parts are dropped, so leading, trailing and doubled delimiters add no names, and an empty
// path gives an empty list. The loop runs while Start is at most the size; a last part sets End to
// the size, and Start = End + 1 then ends the loop.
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

namespace {

// The most bytes the natural key of a name of ASize characters takes: a digit alone between
// letters costs its run's marker, length, digit and leading-zero byte.
constexpr size_t NaturalKeyBound(size_t ASize)
{
    // A lone digit takes 1 + 4 + 1 + 1 = 7 bytes and any other character 2, while further digits
    // of a run add one byte each. The extra 1 is the end mark. WriteNaturalKey does no bounds
    // check of its own, so a change to the key's layout must be matched here.
    return 7 * ASize + 1;
}

// Writes the natural key of a name of ASCII characters (see NaturalKey) at AOut, which holds
// NaturalKeyBound(ASize) bytes; the end of the key.
template <typename TChar>
char* WriteNaturalKey(const TChar* AName, size_t ASize, char* AOut)
{
    auto Code = [AName](size_t AAt) { return static_cast<uint32_t>(AName[AAt]); };
    auto IsDigit = [&Code](size_t AAt) { return Code(AAt) >= '0' && Code(AAt) <= '9'; };
    // The leading zeros of the digit runs, in order, go after the key's end mark.
    char Zeros[64];
    // The first 64 digit runs keep their zero byte on the stack; a name with more runs spills into
    // MoreZeros, so ordinary names need no heap allocation here.
    size_t ZeroCount = 0;
    std::string MoreZeros;
    size_t I = 0;
    while (I < ASize) {
        // Outside digit runs a character becomes two bytes, its rank and then the character with A
        // to Z lowered, so "B" and "b" give the same key and compare as equal. Values of 0x80 and
        // above must not get here, because one byte is stored per character.
        const uint32_t C = Code(I);
        if (C >= '0' && C <= '9') {
            size_t End = I;
            while (End < ASize && IsDigit(End))
                ++End;
            // Stops before the last digit, so a run of zeros keeps one: "000" becomes length 1,
            // digit 0 and two leading zeros.
            size_t Start = I;
            while (Start + 1 < End && Code(Start) == '0')
                ++Start;
            // A digit run sorts by its length without leading zeros, then by its digits; the
            // leading zeros decide only between otherwise equal names, more zeros first.
            const size_t Length = End - Start;
            *AOut++ = static_cast<char>(3);
            // The high byte goes first, which makes a byte-by-byte comparison of the keys agree
            // with the numeric order of the lengths. For "a2" and "a10" the lengths are 00 00 00
            // 01 and 00 00 00 02, so "a2" comes first before any digit is looked at.
            for (int Shift = 24; Shift >= 0; Shift -= 8)
                *AOut++ = static_cast<char>((Length >> Shift) & 0xFF);
            for (size_t D = Start; D < End; ++D)
                *AOut++ = static_cast<char>(Code(D));
            // More zeros give a smaller byte: "a01" ends in 0xFE and "a1" in 0xFF, so "a01" comes
            // first. The cap keeps the byte at 1 or more, and runs with 254 or more leading zeros
            // are no longer told apart by it.
            const char Zero = static_cast<char>(0xFF - std::min<size_t>(Start - I, 0xFE));
            if (ZeroCount < sizeof(Zeros))
                Zeros[ZeroCount++] = Zero;
            else
                MoreZeros.push_back(Zero);
            I = End;
            continue;
        }
        *AOut++ = static_cast<char>(CharacterRank(static_cast<uint8_t>(C)));
        *AOut++ = static_cast<char>(C >= 'A' && C <= 'Z' ? C + 32 : C);
        ++I;
    }
    *AOut++ = '\0';
    // The end mark just written is below each rank, so a name that is the beginning of another
    // sorts before it: "a" comes before "a1". Standing behind the mark, the zero bytes count only
    // once everything before them is equal.
    AOut = std::copy(Zeros, Zeros + ZeroCount, AOut);
    return std::copy(MoreZeros.begin(), MoreZeros.end(), AOut);
}

bool IsAsciiText(const QString& AText)
{
    return std::all_of(AText.begin(), AText.end(), [](QChar C) { return C.unicode() < 0x80; });
}

// True when the node is ordered among its siblings by its name alone: no signature-search or
// lost-and-found folder, nothing inside lost-and-found, no drive root.
bool OrderedByName(const TServices& AServices, const TTreeViewItem* AItem)
{
    // Without a model, or with a tag that leads to no file, MakeRecord leaves Valid false and
    // CompareRecords goes by the name as well.
    if (!AServices.DriveModel)
        return true;
    TFilesService& Files = AServices.DriveModel->Files();
    const int64_t Tag = AItem->Tag();
    if (Tag < 0 || Files.IsWrongNumber(Tag))
        return true;
    const TFile* File = Files.File(Tag);
    if (!File)
        return true;
    if (Files.IsDeepAnalyse(Tag) || Files.IsLostAndFound(Tag) || File->ParentCluster == cLostAndFoundCluster)
        return false;
    return !(Files.IsRootDir(Tag) && !AServices.DriveModel->Drives().IsWrongNumber(File->FileInfo.aDriveNumber));
}

} // namespace

// An empty result means that the name is not ASCII. An empty name still has a key, the single zero
// byte of the end mark.
std::string NaturalKey(const std::string& AName)
{
    if (!IsAsciiName(AName))
        return {};
    // The string is made as long as the bound, written in place and then cut to the bytes used:
    // "a1" reserves 15 bytes and keeps 10.
    std::string Key(NaturalKeyBound(AName.size()), '\0');
    Key.resize(static_cast<size_t>(WriteNaturalKey(AName.data(), AName.size(), Key.data()) - Key.data()));
    return Key;
}

// What the sibling order looks at, gathered once per item.
struct TFolderList::TSortRecord
{
    TTreeViewItem* Item = nullptr;
    // Set once the item's tag has led to a file. While it is false on either side, CompareRecords
    // skips the file and drive fields and goes by name.
    bool Valid = false;
    bool Deep = false;
    bool Lost = false;
    bool InLost = false;
    int64_t FirstCluster = 0;
    bool Root = false;
    bool SubDrive = false;
    bool Volume = false;
    // This and the letter, caption, SubDrive and Volume fields are filled in just for a drive
    // root, that is when Root is true.
    int32_t Drive = -1;
    std::string Letter;
    std::string Caption;
    std::string Text;
    std::string Key;
    // Tells a usable Key from one that was not asked for or could not be made; keys are compared
    // when both records have one.
    bool HasKey = false;
};

// The tree registers itself with the folders service, if there is one, and installs its own
// ordering and opening handlers. Both handlers capture this, so they must not outlive the object.
TFolderList::TFolderList(const TServices& AServices, QWidget* AParent)
    : TTreeView(AParent), FServices(AServices), FAdapter(this)
{
    setObjectName("FolderList");
    Guarded([&] {
        if (TFoldersService* Folders = FoldersService())
            Folders->AssignTreeView(this);
        SetBorder(false);
        SetExpandOnSelection(true);
        SetHighlightCursor(crHandPoint);
        SetHideArrowsOnExit(false);
        if (SystemIcons)
            SetImages(SystemIcons);
        OnCompare = Guarded([this](TTreeViewItem* A, TTreeViewItem* B) { return CompareNodes(A, B); });
        OnExpanding = Guarded([this](TTreeView*, TTreeViewItem* AItem, bool& Allow) { Expanding(AItem, Allow); });
    })();
}

// Undoes the constructor's links while the object is still whole: first the handlers that capture
// this, then the pointer the folders service was given.
TFolderList::~TFolderList()
{
    Guarded([&] {
        OnExpanding = nullptr;
        OnCompare = nullptr;
        if (TFoldersService* Folders = FoldersService())
            Folders->AssignTreeView(nullptr);
    })();
}

// Null without a drive model or when the model has no folders service, so the result has to be
// tested before use.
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
    Guarded([&] {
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
        // A sub-drive goes below its parent drive's node instead of a group, and the return leaves
        // SelectMyComputer false and the root order untouched.
        if (Drives.IsSubDrive(Number)) {
            TTreeViewItem* Parent = Folders->GetSubDriveParentNode(Number);
            if (Parent)
                Folders->AddParent(Caption, Number, cRootCluster, Icon, Parent);
            return;
        }
        // The order of the tests decides where a drive with several properties lands: a RAID
        // volume is caught before the plain volume test, and a drive both mounted and found goes
        // to the mounted ones. A volume reaches the last volume branch when it was reported by the
        // system, alone or together with the MBR.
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
    })();
}

void TFolderList::MoveRootItem(TTreeViewItem* AItem, int32_t AIndex)
{
    FAdapter.Move(AItem, AIndex);
}

void TFolderList::SortRoot()
{
    Guarded([&] {
        BeginUpdate();
        // The wanted order is walked backwards and each group found is moved to the front, so the
        // first code ends up on top. With the order X, Y, Z the moves are Z, then Y, then X, which
        // leaves X, Y, Z. Top-level items with other tags end up behind them.
        for (auto Code = std::rbegin(cRootOrder); Code != std::rend(cRootOrder); ++Code) {
            for (int32_t I = Count() - 1; I >= 0; --I) {
                TTreeViewItem* Item = CustomItemByIndex(I);
                if (!Item || Item->Tag() != *Code)
                    continue;
                // A separator directly behind the group belongs to it and is put back at index 1,
                // right after the group at 0. It is looked up before the move, because the move
                // shifts the indexes.
                TTreeViewItem* Spacer = CustomItemByIndex(I + 1);
                if (Spacer && Spacer->Tag() != TTreeViewItem::cSeparatorTag)
                    Spacer = nullptr;
                MoveRootItem(Item, 0);
                if (Spacer)
                    MoveRootItem(Spacer, 1);
                // The indexes have changed after a move, so the scan stops here and starts afresh
                // for the next code.
                break;
            }
        }
    })();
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
    // A root whose drive number is wrong is treated as an ordinary folder, and the drive list is
    // not indexed with that number.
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

// Special folders come first, then the rules for lost-and-found contents and drive roots, then the
// name. A result of 0 from the middle rules falls through to the name.
int32_t TFolderList::CompareRecords(const TSortRecord& A, const TSortRecord& B) const
{
    int32_t Result = 0;
    if (A.Valid && B.Valid) {
        // Signature-search folders come before all others, and lost-and-found folders before the
        // rest.
        if (A.Deep != B.Deep)
            return A.Deep ? -1 : 1;
        if (A.Lost != B.Lost)
            return A.Lost ? -1 : 1;
        // Items inside lost-and-found go by their first cluster, so one at cluster 9 comes before
        // one at 20 whatever their names; equal clusters leave it to the names.
        if (A.InLost && B.InLost) {
            if (A.FirstCluster != B.FirstCluster)
                Result = A.FirstCluster < B.FirstCluster ? -1 : 1;
        } else if (A.Root && B.Root) {
            // Two sub-drives keep the order of their drive numbers. Two volumes go by letter, one
            // with a letter before one without, and by caption when neither has one. Other pairs
            // of roots go by their text.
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

// Compares a single pair for the tree's OnCompare. It skips the keys, which pay off when a record
// is compared many times, and so ends in CompareNatural. Null items and exceptions count as equal.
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

// The result lists indexes into AItems in their new order, without moving an item. For "b10",
// "b2", "b1" it is 2, 1, 0.
std::vector<int32_t> TFolderList::SortedOrder(const std::vector<TTreeViewItem*>& AItems)
{
    // The usual case first: plain folders with ASCII names, ordered by their keys alone (equal
    // keys keep their order). The keys are made once, into one buffer.
    {
        struct TKeyRef
        {
            std::string_view Key;
            int32_t Index;
        };
        bool Plain = true;
        size_t Bound = 0;
        for (TTreeViewItem* Item : AItems) {
            const QString& Text = Item->Text();
            // One item that fails either test sends the whole list to the records below, so that a
            // single rule orders all siblings.
            if (!IsAsciiText(Text) || !OrderedByName(FServices, Item)) {
                Plain = false;
                break;
            }
            Bound += NaturalKeyBound(static_cast<size_t>(Text.size()));
        }
        if (Plain) {
            // One block for all the keys, written in place.
            const std::unique_ptr<char[]> Keys(new char[Bound]);
            std::vector<TKeyRef> Refs;
            Refs.reserve(AItems.size());
            char* Out = Keys.get();
            for (size_t I = 0; I < AItems.size(); ++I) {
                const QString& Text = AItems[I]->Text();
                char* End = WriteNaturalKey(Text.utf16(), static_cast<size_t>(Text.size()), Out);
                Refs.push_back(TKeyRef{std::string_view(Out, static_cast<size_t>(End - Out)), static_cast<int32_t>(I)});
                Out = End;
            }
            std::sort(Refs.begin(), Refs.end(), [](const TKeyRef& A, const TKeyRef& B) {
                const int Order = A.Key.compare(B.Key);
                // std::sort does not keep equal elements in order, so the index breaks ties and
                // gives the same result as a stable sort.
                return Order != 0 ? Order < 0 : A.Index < B.Index;
            });
            std::vector<int32_t> Order;
            Order.reserve(Refs.size());
            for (const TKeyRef& Ref : Refs)
                Order.push_back(Ref.Index);
            return Order;
        }
    }
    std::vector<TSortRecord> Records;
    Records.reserve(AItems.size());
    for (TTreeViewItem* Item : AItems)
        Records.push_back(MakeRecord(Item, true));
    std::vector<int32_t> Order(Records.size());
    std::iota(Order.begin(), Order.end(), 0);
    std::stable_sort(Order.begin(), Order.end(), [&](int32_t X, int32_t Y) {
        return CompareRecords(Records[static_cast<size_t>(X)], Records[static_cast<size_t>(Y)]) < 0;
    });
    return Order;
}

// Rebuilds the child list in the given order. AItems must contain every present child, since
// takeChildren detaches them all without deleting them and just those in AItems are put back; it
// may also hold new items that have no parent yet.
void TFolderList::PlaceChildren(QTreeWidgetItem* AParent, const std::vector<TTreeViewItem*>& AItems,
                                const std::vector<int32_t>& AOrder)
{
    // Taking the items out forgets which of them were expanded and which was selected.
    std::vector<QTreeWidgetItem*> Expanded;
    std::vector<QTreeWidgetItem*> Pending;
    for (int32_t I = 0; I < AParent->childCount(); ++I)
        Pending.push_back(AParent->child(I));
    while (!Pending.empty()) {
        QTreeWidgetItem* Item = Pending.back();
        Pending.pop_back();
        if (Item->isExpanded()) {
            Expanded.push_back(Item);
            for (int I = 0; I < Item->childCount(); ++I)
                Pending.push_back(Item->child(I));
        }
    }
    // Read before the children are taken out and set again after they are back, for the selection
    // may be one of them or lie below one.
    TTreeViewItem* WasSelected = Selected();
    BeginUpdate();
    if (AParent->childCount() > 0)
        AParent->takeChildren();
    QList<QTreeWidgetItem*> Sorted;
    Sorted.reserve(static_cast<qsizetype>(AOrder.size()));
    for (const int32_t Index : AOrder)
        Sorted.push_back(AItems[static_cast<size_t>(Index)]);
    AParent->addChildren(Sorted);
    for (QTreeWidgetItem* Item : Expanded)
        Item->setExpanded(true);
    if (WasSelected)
        SetSelected(WasSelected);
    EndUpdate();
}

void TFolderList::SortChildren(TTreeViewItem* AParent)
{
    Guarded([&] {
        // A null parent stands for the top level, whose items are children of the invisible root.
        QTreeWidgetItem* Parent = AParent ? static_cast<QTreeWidgetItem*>(AParent) : invisibleRootItem();
        const int32_t Size = Parent->childCount();
        if (Size < 2)
            return;
        std::vector<TTreeViewItem*> Items;
        Items.reserve(static_cast<size_t>(Size));
        for (int32_t I = 0; I < Size; ++I) {
            // A child of another class has no tag or text the order could use, so the list is left
            // as it is.
            auto* Item = dynamic_cast<TTreeViewItem*>(Parent->child(I));
            if (!Item)
                return;
            Items.push_back(Item);
        }
        const std::vector<int32_t> Order = SortedOrder(Items);
        // The order is a permutation of the indexes, so ascending means that nothing would move.
        // Returning here spares the rebuild and its effect on expansion and selection.
        if (std::is_sorted(Order.begin(), Order.end()))
            return;
        PlaceChildren(Parent, Items, Order);
    })();
}

// Adds new items and sorts them in with one rebuild instead of one insertion after another. The
// items must not belong to a parent or tree yet.
void TFolderList::AddSorted(TTreeViewItem* AParent, const QList<QTreeWidgetItem*>& AItems)
{
    QTreeWidgetItem* Parent = AParent ? static_cast<QTreeWidgetItem*>(AParent) : invisibleRootItem();
    const bool Placed = Guarded([&] {
        // The present children first, then the new ones: a stable order keeps that among equals.
        std::vector<TTreeViewItem*> Items;
        Items.reserve(static_cast<size_t>(Parent->childCount() + AItems.size()));
        // One child or new item of another class makes this false; nothing has been moved by then,
        // and the slower way below takes over.
        bool Known = true;
        for (int32_t I = 0; I < Parent->childCount() && Known; ++I) {
            Items.push_back(dynamic_cast<TTreeViewItem*>(Parent->child(I)));
            Known = Items.back() != nullptr;
        }
        for (QTreeWidgetItem* Item : AItems) {
            Items.push_back(dynamic_cast<TTreeViewItem*>(Item));
            Known = Known && Items.back() != nullptr;
        }
        if (Known)
            PlaceChildren(Parent, Items, SortedOrder(Items));
        return Known;
    })();
    if (Placed)
        return;
    // Items of other kinds: as they come, then sorted as far as the order knows them.
    for (QTreeWidgetItem* Item : AItems)
        if (Item->parent() == nullptr && Item->treeWidget() == nullptr)
            Parent->addChild(Item);
    SortChildren(AParent);
}

void TFolderList::ItemDeleting(TTreeViewItem* AItem)
{
    Guarded([&] {
        if (AItem && OnItemDeleting)
            OnItemDeleting(AItem);
    })();
}

// Gives the known group nodes their captions in the current language and sorts the children of
// each top-level item. The top-level order itself is not touched.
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
            // Other tags leave the caption empty, so those items keep their text.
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
    Guarded([&] {
        TFoldersService* Folders = FoldersService();
        if (!AItem || !Folders || !FServices.DriveModel)
            return;
        // A node still to be analysed is not opened by the view; Allow is cleared and OnAnalyse
        // gets the node instead. Other nodes keep Allow as it came and are reported too.
        if (Folders->NodeCanBeAnalysed(AItem)) {
            Allow = false;
            TDriveModelService& Model = *FServices.DriveModel;
            const int32_t Current = Model.Drives().Current();
            int32_t Drive = -1;
            if (AItem->Tag() >= 0)
                if (const TFile* File = Model.Files().File(AItem->Tag()))
                    Drive = File->FileInfo.aDriveNumber;
            // Analysing another drive interrupts the running analysis, so the user is asked first.
            // Cancel returns with Allow already false: the node stays closed and the analysis goes
            // on. A node without a file has drive -1.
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
    })();
}

void TFolderList::mousePressEvent(QMouseEvent* AEvent)
{
    // The base class goes first so that Selected() below already reflects this click.
    TTreeView::mousePressEvent(AEvent);
    Guarded([&] {
        // Among search results a left click on the selected folder triggers the change handling
        // itself, so clicking a folder that was selected before has an effect too.
        if (ViewCategory == vcSearchResults && AEvent->button() == Qt::LeftButton) {
            TTreeViewItem* Item = ItemAt(AEvent->position().toPoint());
            if (Item && Item == Selected())
                DoChange();
        }
    })();
}

// AResult is written when a child is found and left as it was otherwise, so the return value has
// to be checked first.
bool TFolderList::GetSelectedChildByFileIndex(int64_t AFileIndex, TTreeViewItem*& AResult)
{
    return Guarded([&] {
        TTreeViewItem* Node = Selected();
        if (!Node)
            return false;
        if (TTreeViewItem* Child = ChildByTag(Node, AFileIndex)) {
            AResult = Child;
            return true;
        }
        return false;
    })();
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

// Goes down one level per name, starting with AComponents[AFrom]; the names before it are already
// covered by AStart. With no names left it returns AStart, and a name without a match gives null.
TTreeViewItem* TFolderList::WalkPath(TTreeViewItem* AStart, const std::vector<std::string>& AComponents, size_t AFrom)
{
    TFoldersService* Folders = FoldersService();
    TTreeViewItem* Current = AStart;
    for (size_t I = AFrom; Current && I < AComponents.size(); ++I) {
        // The children may not be in the tree yet, so the node is analysed before they are
        // searched. If it still has none or still needs analysing afterwards, the path cannot be
        // followed. The node finally returned is not analysed here.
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
            // The empty first entry stands for the root, so both kinds of path can start walking
            // at index 1. Inner names a and b give "", "a", "b"; an Inner without names gives the
            // root node itself.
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
        // The top-level items are tried before the folder service's list, so a path may also begin
        // with a listed node deeper in the tree, and a top-level item wins when both match.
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
    // ProcessMessages below can deliver events that lead back here. Such a nested call is dropped,
    // not queued.
    if (FNavigating)
        return;
    FNavigating = true;
    try {
        BeginUpdate();
        TTreeViewItem* Item = FindItemByPath(APath);
        // The parent is opened first so that the target has a visible row when it is selected.
        if (Item && Item != Selected() && Item->ParentItem())
            Item->ParentItem()->FullExpand();
        EndUpdate();
        if (!Item) {
            ShowMessage(FormatText(Lang::Message[3], {APath}), mtWarning, mbOK);
        } else {
            ProcessMessages(true);
            // Makes the view lay out its rows now, after the pending events and before SetSelected
            // needs the item's place.
            doItemsLayout();
            ProcessMessages(true);
            SetSelected(Item);
            if (OnFoldersChange)
                OnFoldersChange(true);
            // WalkPath stops at the target without analysing it, so that is done here once it is
            // selected.
            if (TFoldersService* Folders = FoldersService(); Folders && Folders->NodeCanBeAnalysed(Item) && OnAnalyse)
                OnAnalyse(Item->Tag(), false, false, false, Item, false);
        }
    } catch (...) {
        if (IsUpdating())
            EndUpdate();
    }
    // Reached after a failure too, because the handler above swallows every exception; otherwise
    // the flag would stay set and block all later navigation.
    FNavigating = false;
}
