/*
 * Helpers that turn shared program state into what the RAID pages display. Text lookups fall back
 * to a built-in default, and drive comparison reads the global Drives list by number. The two
 * viewers go through Services.DiskTools and quietly do nothing without it. For the trees,
 * SetItemTarget stores a pair of numbers on an item and ItemTarget reads it back.
 */
#include "uRaidPageTools.h"

#include "e_uDrives.h"
#include "e_uLanguage.h"
#include "uFunctions.h"
#include "uServices.h"
#include "uTreeView.h"

#include <QList>
#include <QVariant>

namespace {

// Writer and reader of the target must share this role; other data on column 0 must not use it.
constexpr int cTargetRole = Qt::UserRole + 40;

} // namespace

QString LangText(const TLanguageSection& ASection, int64_t AIndex, const char* ADefault)
{
    return QString::fromStdString(LangPattern(ASection, AIndex, ADefault));
}

std::string LangPattern(const TLanguageSection& ASection, int64_t AIndex, const char* ADefault)
{
    // An entry that is present but blank also yields the default.
    std::string Entry = ASection[AIndex];
    return Entry.empty() ? std::string(ADefault) : Entry;
}

int32_t CompareDrives(int32_t A, int32_t B, int32_t AColumn, int32_t ADirection,
                      const std::function<std::string(int32_t ADriveNumber)>& ACaption)
{
    if (Drives == nullptr || Drives->IsWrongNumber(A) || Drives->IsWrongNumber(B))
        return 0;
    int32_t Result = 0;
    switch (AColumn) {
    case 1:
        Result =
            CompareNatural(Drives->List[static_cast<size_t>(A)].Serial, Drives->List[static_cast<size_t>(B)].Serial);
        break;
    case 2: {
        const int64_t SizeA = Drives->GetSize(A);
        const int64_t SizeB = Drives->GetSize(B);
        // Compared, not subtracted: sizes 4 GiB apart differ by 4294967296, which cut to 32 bits
        // would be 0, a false tie.
        Result = SizeA < SizeB ? -1 : (SizeA > SizeB ? 1 : 0);
        break;
    }
    case 3:
        Result = QString::compare(QString::fromStdString(Drives->GetPhysicalPartitionStyle(A)),
                                  QString::fromStdString(Drives->GetPhysicalPartitionStyle(B)), Qt::CaseInsensitive);
        break;
    default:
        break;
    }
    // Column 0 has no case above, so it arrives here with 0 and is ordered by caption alone.
    if (Result == 0 && ACaption)
        Result = CompareNatural(ACaption(A), ACaption(B));
    // The direction also reverses the caption tie-break.
    return Result * ADirection;
}

void ClickSortColumn(int32_t AColumn, int32_t& ASortColumn, int32_t& ASortDirection)
{
    if (AColumn == ASortColumn) {
        // Negation needs a start of 1 or -1; a 0 would never change.
        ASortDirection = -ASortDirection;
    } else {
        ASortColumn = AColumn;
        ASortDirection = 1;
    }
}

QString IncompleteSearchText()
{
    return QStringLiteral("Not every order of the disks was tried: there are too many of them. Put the disks in "
                          "their order yourself to search that order.");
}

void ShowDriveHexViewer(PDriveInfo ADrive, int64_t AOffset)
{
    if (ADrive == nullptr || Services.DiskTools == nullptr)
        return;
    THexViewerInfo Info;
    Info.HexViewerObject = hvoDrive;
    // The record goes by pointer, not drive number, so it need not be in Drives->List.
    Info.DriveInfo = ADrive;
    Services.DiskTools->ShowHexViewer(Info, AOffset);
}

void ShowDriveProperties(PDriveInfo ADrive, bool ACanEdit)
{
    if (ADrive == nullptr || Services.DiskTools == nullptr)
        return;
    TPropertiesInfo Info;
    Info.PropertiesObject = poDrive;
    Info.DriveInfo = ADrive;
    Services.DiskTools->ShowProperties(Info, ACanEdit);
}

void AddRootEntryItems(TTreeView* ATree, TTreeViewItem* AParent, const std::vector<TRootEntryNode>& ANodes)
{
    for (const TRootEntryNode& Node : ANodes) {
        TTreeViewItem* Item = ATree->AddItem(AParent, Node.Placeholder ? QString() : QString::fromStdString(Node.Name));
        if (!Node.Placeholder)
            Item->SetImageIndex(Node.IconIndex);
        // Depth first: children hang below the item just added, and an empty list ends the
        // recursion.
        AddRootEntryItems(ATree, Item, Node.Children);
    }
}

void SetItemTarget(TTreeViewItem* AItem, int32_t ARaid, int32_t AVolume)
{
    AItem->setData(0, cTargetRole, QVariant(QList<QVariant>{ARaid, AVolume}));
}

bool ItemTarget(const TTreeViewItem* AItem, int32_t& ARaid, int32_t& AVolume)
{
    if (AItem == nullptr)
        return false;
    // An item without a target gives an empty list, so the size check fails and both outputs keep
    // their values.
    const QList<QVariant> Target = AItem->data(0, cTargetRole).toList();
    if (Target.size() != 2)
        return false;
    ARaid = Target[0].toInt();
    AVolume = Target[1].toInt();
    return true;
}
