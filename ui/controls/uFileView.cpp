// The file view: content, routing to the view of the current style, style switches, sorting and
// type-ahead.
#include "uFileView.h"

#include "uDetailView.h"
#include "uIconView.h"
#include "uInterfaceFunc.h"
#include "uListView.h"

#include <QStackedLayout>
#include <QString>

#include <algorithm>

namespace {

// Sorts the tags stably so that X comes before Y when Y belongs after X (ABelongsAfter(Y, X)),
// which keeps the order of equal items as an exchange of neighbours does. A comparison that
// contradicts itself only gives some order: the sort runs over a copy that starts with a
// sentinel which every comparison puts first, so the insertion passes of the sort, which walk
// left without a bound check, stop there and never leave the array.
template <class TBelongsAfter>
void StableSortTags(std::vector<int32_t>& ATags, TBelongsAfter ABelongsAfter)
{
    // The value lies below the int32_t range, so no tag can equal it. That is why the keys are
    // widened to int64_t for the sort.
    constexpr int64_t cSentinel = INT64_MIN;
    std::vector<int64_t> Keys;
    Keys.reserve(ATags.size() + 1);
    Keys.push_back(cSentinel);
    Keys.insert(Keys.end(), ATags.begin(), ATags.end());
    // Each of the first two tests keeps the sentinel strictly smallest, and comparing it with
    // itself gives false. The arguments are swapped in the last line because A goes first exactly
    // when B belongs after it. With ascending numbers, the tags {3, 1, 2} become {S, 1, 2, 3}.
    std::stable_sort(Keys.begin(), Keys.end(), [&ABelongsAfter](int64_t A, int64_t B) {
        if (A == cSentinel)
            return B != cSentinel;
        if (B == cSentinel)
            return false;
        return ABelongsAfter(static_cast<int32_t>(B), static_cast<int32_t>(A));
    });
    // The sentinel has stayed at index 0, so the sorted tags are read back from index 1 on.
    // Narrowing loses nothing, since each of these keys came from an int32_t.
    for (size_t I = 0; I < ATags.size(); ++I)
        ATags[I] = static_cast<int32_t>(Keys[I + 1]);
}

// Counts of tags, for removing each tag of a list once per time it was given.
TTagIndex CountTags(const std::vector<int32_t>& ATags)
{
    TTagIndex Counts;
    Counts.Reserve(ATags.size());
    // A tag given twice ends with a count of 2. WithoutCounted uses up these counts one by one,
    // while DeleteItems also uses the index as a plain set of tags.
    for (const int32_t Tag : ATags)
        ++Counts.Insert(Tag, 0);
    return Counts;
}

// The list without one occurrence of each counted tag per count.
std::vector<int32_t> WithoutCounted(const std::vector<int32_t>& AList, TTagIndex ACounts)
{
    std::vector<int32_t> Result;
    Result.reserve(AList.size());
    for (const int32_t Tag : AList) {
        // ACounts is this function's own copy, so counting down here leaves the caller's index
        // whole. DeleteItems relies on that, as it passes the same index for the selected and then
        // for the checked tags. With the list {5, 7, 5} and a count of 1 for 5, the first 5 is
        // dropped and {7, 5} remains.
        int32_t* Count = ACounts.Find(Tag);
        if (Count && *Count > 0) {
            --*Count;
            continue;
        }
        Result.push_back(Tag);
    }
    return Result;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// TItemView
// ---------------------------------------------------------------------------------------------

void TItemView::Repaint()
{
    Control()->update();
}

bool TItemView::IsFocused() const
{
    return const_cast<TItemView*>(this)->Control()->hasFocus();
}

// The answer of a view that has no columns: it ignores the request and returns null.
// TFileView::AddColumn returns null as well when no details view is installed, so its callers have
// to expect that value.
TDetailColumn* TItemView::AddColumn(float AWidth, Qt::Alignment AHorzAlign, const std::string& AText)
{
    (void)AWidth, (void)AHorzAlign, (void)AText;
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Construction and the views
// ---------------------------------------------------------------------------------------------

TFileView::TFileView(QWidget* AOwner) : QWidget(AOwner)
{
    FStack = new QStackedLayout(this);
    FStack->setContentsMargins(0, 0, 0, 0);
    // Shown when the slot of the current style holds no view. The constructor installs the list,
    // details and icon views, so the disks style shows this page until a disk view is installed.
    FEmptyPage = new QWidget(this);
    FStack->addWidget(FEmptyPage);
    InstallView(vsList, std::make_unique<TListView>(this));
    InstallView(vsDetails, std::make_unique<TDetailView>(this));
    InstallView(vsIcons, std::make_unique<TIconView>(this));

    // SetViewStyle returns at once when the style does not change. Starting from the list style
    // makes the next call a real switch, which puts the details view on top of the stack and lays
    // it out.
    FViewStyle = vsList;
    SetViewStyle(vsDetails);
    // Through the setters, so that the details view takes them too.
    SetShowHeader(true);
    SetColumnClick(true);
    SetColumnResize(true);
    SetAutoSizeLastColumn(false);
    SetSortIndex(0);
    SetSortReverse(1);
    SetShowIcons(true);
    SetShowGroups(true);
    SetShowEmptyGroups(true);
    SetMultiselect(true);
}

TFileView::~TFileView()
{
    // The views go before the control; each leaves its parent as it is freed.
    for (auto& View : FViews)
        View.reset();
}

// Maps a style to the slot of the view that draws it. The styles not named here share the icon
// view, which is why that view is also told the exact style.
TFileView::TSlot TFileView::SlotOfStyle(TViewStyle AStyle)
{
    switch (AStyle) {
    case vsDisks:
        return slDisks;
    case vsList:
        return slList;
    case vsDetails:
        return slDetails;
    default:
        return slIcons;
    }
}

// Puts a view into the slot of its style and frees the one that was there. A null AView just
// empties the slot. The new view belongs to FViews; the named pointers such as DetailView only
// refer to it.
void TFileView::InstallView(TViewStyle AStyle, std::unique_ptr<TItemView> AView)
{
    const TSlot Slot = SlotOfStyle(AStyle);
    if (FViews[Slot]) {
        // The old control has to leave the stack while it still exists, so this comes before the
        // view is freed.
        FStack->removeWidget(FViews[Slot]->Control());
        FViews[Slot].reset();
    }
    // The plain pointer is taken before the move, since AView is empty afterwards.
    TItemView* View = AView.get();
    FViews[Slot] = std::move(AView);
    // These pointers are read again from the slots on each install, before the early return below.
    // Otherwise the pointer to a view that was just freed would be left dangling.
    ListView = dynamic_cast<TListView*>(FViews[slList].get());
    DetailView = FViews[slDetails].get();
    IconView = FViews[slIcons].get();
    DiskView = FViews[slDisks].get();
    // With no new view there is nothing to wire. The empty page comes to the front only if the
    // emptied slot belongs to the current style; otherwise what is on screen stays.
    if (!View) {
        if (SlotOfStyle(FViewStyle) == Slot)
            FStack->setCurrentWidget(FEmptyPage);
        return;
    }
    View->Control()->setParent(this);
    View->Control()->setAccessibleName(accessibleName());
    View->Control()->setAccessibleDescription(accessibleDescription());
    FStack->addWidget(View->Control());
    // The view gets the address of the group list once and reads the content from there, so the
    // lists must live as long as the views. After a change to a list, ContentChanged tells the
    // views that what they derived from it is out of date.
    if (Slot == slDisks)
        View->SetDiskGroups(&FDiskGroups);
    else
        View->SetGroups(&FGroups);
    WireView(Slot, View);

    // A view installed later takes the values the others were given.
    View->SetBorder(FBorder);
    View->SetMultiselect(FMultiselect);
    View->SetPopupMenu(FPopupMenu);
    // Without a clock of its own the control leaves the view's clock alone.
    if (FClock)
        View->SetClock(FClock);
    if (Slot != slList) {
        View->SetShowGroups(FShowGroups);
    }
    if (Slot == slDetails || Slot == slDisks)
        View->SetShowEmptyGroups(FShowEmptyGroups);
    if (Slot != slDisks) {
        View->SetShowCheckboxes(FShowCheckboxes);
        View->SetDragDestControls(FDragDestControls);
    }
    // The icon view serves several styles, so one that is installed late needs the current style
    // as well as the thumbnail settings.
    if (Slot == slIcons) {
        View->SetViewStyle(FViewStyle);
        View->SetThumbnailSize(FThumbnailSize);
        View->SetThumbnailShadow(FThumbnailShadow);
    }
    if (Slot == slDetails) {
        View->SetShowHeader(FShowHeader);
        View->SetColumnClick(FColumnClick);
        View->SetColumnResize(FColumnResize);
        View->SetAutoSizeLastColumn(FAutoSizeLastColumn);
        View->SetShowIcons(FShowIcons);
    }
    // A view for another style stays behind the current page and is laid out when SetViewStyle
    // brings it forward. A view for the current style is shown and laid out now.
    if (SlotOfStyle(FViewStyle) == Slot) {
        FStack->setCurrentWidget(View->Control());
        Relayout();
    }
}

// Connects a view's events to those of the control. The handlers look up the control's own events
// at the moment of the call, so the owner may assign, replace or clear them after the views are
// installed without any new wiring.
void TFileView::WireView(TSlot ASlot, TItemView* AView)
{
    AView->OnClick = Guarded([this](QObject* Sender) {
        if (OnClick)
            OnClick(Sender);
    });
    AView->OnDblClick = Guarded([this](QObject* Sender) {
        if (OnDblClick)
            OnDblClick(Sender);
    });
    AView->OnKeyDown = Guarded([this](QObject* Sender, int32_t& AKey, char32_t& AKeyChar,
                                      Qt::KeyboardModifiers AShift) { ViewKeyDown(Sender, AKey, AKeyChar, AShift); });
    // Goes through ViewSelChanged, which holds the event back while the control itself rearranges
    // the selection.
    AView->OnSelChanged = Guarded([this](QObject*) { ViewSelChanged(); });
    // The disk view gets just the four events above. Checks, drag and drop, item texts and image
    // indexes belong to the other views.
    if (ASlot == slDisks)
        return;
    AView->OnCheckedChanged = Guarded([this](QObject* Sender) {
        emit CheckedChanged();
        if (OnCheckedChanged)
            OnCheckedChanged(Sender);
    });
    AView->OnDragDrop = Guarded([this](QObject* Sender, const TDragObject& AData, const QPointF& APoint) {
        if (OnDragDrop)
            OnDragDrop(Sender, AData, APoint);
    });
    AView->OnGetData =
        Guarded([this](int32_t ATag, int32_t AColumn, bool& ABold) { return GetData(ATag, AColumn, ABold); });
    // An exception from the owner's handler becomes -1, the same answer as with no handler set, so
    // one item that fails does not disturb the others.
    AView->OnGetImageIndex = Guarded([this](int32_t ATag) -> int32_t {
        try {
            return OnGetImageIndex ? OnGetImageIndex(ATag) : -1;
        } catch (...) {
            return -1;
        }
    });
    if (ASlot == slIcons) {
        AView->OnGetInfo = Guarded([this](int32_t ATag, std::string& AFirst, std::string& ASecond, float& AValue) {
            if (OnGetInfo)
                OnGetInfo(ATag, AFirst, ASecond, AValue);
        });
        AView->OnGetThumbnail = Guarded([this](int32_t ATag, bool& ADeleted, bool& APasswordProtected) -> QImage {
            return OnGetThumbnail ? OnGetThumbnail(ATag, ADeleted, APasswordProtected) : QImage();
        });
    }
    if (ASlot == slDetails) {
        AView->OnColumnResized = Guarded([this](int32_t AColumn, float AWidth) {
            if (OnColumnResized)
                OnColumnResized(AColumn, AWidth);
        });
        AView->OnEditClick = Guarded([this](int32_t AColumn, int32_t ARow) {
            if (OnEditClick)
                OnEditClick(AColumn, ARow);
        });
        AView->OnEditingDone = Guarded([this](int32_t AColumn, int32_t ARow, const std::string& AText) {
            if (OnEditingDone)
                OnEditingDone(AColumn, ARow, AText);
        });
        AView->OnViewportPositionChange =
            Guarded([this](QObject* Sender, const QPointF& AOld, const QPointF& ANew, bool AContentSizeChanged) {
                if (OnViewportPositionChange)
                    OnViewportPositionChange(Sender, AOld, ANew, AContentSizeChanged);
            });
        AView->OnHeaderClick = Guarded([this](int32_t AColumn) {
            if (OnColumnClick)
                OnColumnClick(AColumn);
        });
    }
}

// Asks the owner for the text of a cell, for the views and for the type-ahead search. ABold is
// cleared first, so a handler has to touch it only for bold text. A missing handler and one that
// throws both give an empty text.
std::string TFileView::GetData(int32_t ATag, int32_t AColumn, bool& ABold) const
{
    ABold = false;
    if (!OnGetData)
        return {};
    try {
        return OnGetData(ATag, AColumn, ABold);
    } catch (...) {
        return {};
    }
}

// ---------------------------------------------------------------------------------------------
// Groups and items
// ---------------------------------------------------------------------------------------------

void TFileView::ContentChanged()
{
    // All installed views are told, not just the visible one, because they read the same group
    // lists. Relayout, in contrast, aligns the current view alone; the others get their turn when
    // they are switched to.
    for (auto& View : FViews)
        if (View)
            View->ContentChanged();
}

void TFileView::Relayout()
{
    // The stack is sized here directly instead of waiting for a layout event, so Realign already
    // works with the final size.
    FStack->setGeometry(contentsRect());
    if (TItemView* View = CurrentView())
        View->Realign();
}

// Finds the group by its tag or appends one without text, so items can be added before their group
// is. The reference points into FGroups and is valid only until the next group is added or
// removed.
TFileViewGroup& TFileView::GroupForItems(int32_t AGroupTag)
{
    for (TFileViewGroup& Group : FGroups)
        if (Group.Tag == AGroupTag)
            return Group;
    FGroups.push_back(TFileViewGroup{AGroupTag, {}, {}});
    return FGroups.back();
}

// A tag that is already known leaves its group as it is, text included. This also holds for a
// group that GroupForItems made without a text; RenameGroup is the way to change that.
void TFileView::AddGroup(int32_t ATag, const std::string& AText)
{
    for (const TFileViewGroup& Group : FGroups)
        if (Group.Tag == ATag)
            return;
    FGroups.push_back(TFileViewGroup{ATag, AText, {}});
    ContentChanged();
}

void TFileView::InsertGroup(int32_t ATag, const std::string& AText)
{
    for (const TFileViewGroup& Group : FGroups)
        if (Group.Tag == ATag)
            return;
    FGroups.insert(FGroups.begin(), TFileViewGroup{ATag, AText, {}});
    ContentChanged();
}

// Reports the change but does no layout, which a caller who adds items one at a time can do once
// at the end with Update. AddItems lays out by itself after its batch.
void TFileView::AddItem(int32_t ATag, int32_t AGroupTag)
{
    GroupForItems(AGroupTag).Items.push_back(ATag);
    ContentChanged();
}

void TFileView::AddItems(const std::vector<int32_t>& ATags, int32_t AGroupTag)
{
    std::vector<int32_t>& Items = GroupForItems(AGroupTag).Items;
    // Grown by half again, not doubled: a group filled in large batches keeps less unused room.
    if (Items.capacity() < Items.size() + ATags.size())
        Items.reserve(std::max(Items.size() + ATags.size(), Items.size() + Items.size() / 2));
    Items.insert(Items.end(), ATags.begin(), ATags.end());
    ContentChanged();
    Relayout();
}

void TFileView::InsertItem(int32_t ATag, int32_t APos, int32_t AGroupTag)
{
    std::vector<int32_t>& Items = GroupForItems(AGroupTag).Items;
    // Positions count within the group, not over the whole view, and are clamped to it. In a group
    // of 3 items, -5 inserts at the front and 10 inserts at 3, which is the end.
    const size_t Position = APos < 0 ? 0 : std::min<size_t>(static_cast<size_t>(APos), Items.size());
    Items.insert(Items.begin() + static_cast<ptrdiff_t>(Position), ATag);
    ContentChanged();
}

// Removes items and keeps the rest of the selection and the checks. The order matters: the tags
// are read from the view first, then the lists change, then the view is told and laid out, and
// only then can the remaining tags be selected again.
void TFileView::DeleteItems(const std::vector<int32_t>& ATags)
{
    // Holds back the selection events that clearing and restoring would cause. It must stay set
    // until the focus is corrected at the end.
    FUpdating = true;
    std::vector<int32_t> Selected;
    std::vector<int32_t> Checked;
    Guarded([&] {
        Selected = SelectedItems();
        if (FShowCheckboxes)
            Checked = CheckedItems();
        const TTagIndex Deleted = CountTags(ATags);
        // A tag is removed from each group at all its occurrences, however often it was given. The
        // selected and checked lists below lose one occurrence for each time it was given.
        for (TFileViewGroup& Group : FGroups)
            std::erase_if(Group.Items, [&Deleted](int32_t ATag) { return Deleted.Find(ATag) != nullptr; });
        Selected = WithoutCounted(Selected, Deleted);
        Checked = WithoutCounted(Checked, Deleted);
    })();
    ContentChanged();
    Guarded([&] { Relayout(); })();
    RestoreSelection(Selected, Checked);
    // The view's own last position: the details view counts its header rows.
    const TItemView* View = CurrentView();
    const int32_t Last = View ? View->LastPosition() : Count() - 1;
    // The focus moves only if its row no longer exists. With no rows left, Last is -1 and the
    // focus is taken away.
    if (FocusedRow() > Last)
        SetFocusedRow(Last);
    FUpdating = false;
}

// Empties the groups but keeps them with their tags and texts, for files and disks alike.
// DeleteGroups is the one that removes the groups too.
void TFileView::ClearItems()
{
    for (TFileViewGroup& Group : FGroups)
        Group.Items.clear();
    for (TDiskViewGroup& Group : FDiskGroups)
        Group.Items.clear();
    ContentChanged();
    if (TItemView* View = CurrentView()) {
        // The checks and the selection are kept by the view as tags apart from the group lists, so
        // emptying the lists is followed by clearing both here.
        View->SetCheckedItems({});
        View->ClearSelection();
    }
    Relayout();
}

void TFileView::DeleteGroup(int32_t ATag)
{
    const auto It = std::find_if(FGroups.begin(), FGroups.end(),
                                 [ATag](const TFileViewGroup& AGroup) { return AGroup.Tag == ATag; });
    if (It == FGroups.end())
        return;
    FGroups.erase(It);
    ContentChanged();
}

void TFileView::DeleteGroups()
{
    FGroups.clear();
    FDiskGroups.clear();
    ContentChanged();
    Relayout();
}

void TFileView::RenameGroup(int32_t ATag, const std::string& AText)
{
    for (TFileViewGroup& Group : FGroups)
        if (Group.Tag == ATag) {
            Group.Text = AText;
            // A new text changes neither the number nor the order of the rows, so painting again
            // is enough and no ContentChanged is sent.
            Repaint();
            return;
        }
}

void TFileView::AddDiskGroup(int32_t ATag, const std::string& AText)
{
    for (const TDiskViewGroup& Group : FDiskGroups)
        if (Group.Tag == ATag)
            return;
    FDiskGroups.push_back(TDiskViewGroup{ATag, AText, {}});
    ContentChanged();
}

void TFileView::AddDiskItem(int32_t ATag, int32_t ADriveNumber, const std::string& AHeader, int32_t AGroupTag)
{
    // Items for one particular group tag are redirected to another before the search, so the group
    // for the redirected tag is the one found or created.
    const int32_t GroupTag = AGroupTag == cDiskGroupMovedFrom ? cDiskGroupMovedTo : AGroupTag;
    TDiskViewGroup* Target = nullptr;
    for (TDiskViewGroup& Group : FDiskGroups)
        if (Group.Tag == GroupTag) {
            Target = &Group;
            break;
        }
    if (!Target) {
        FDiskGroups.push_back(TDiskViewGroup{GroupTag, {}, {}});
        // The pointer is taken after push_back, because growing the vector may move its groups.
        // Nothing is added to FDiskGroups between here and its use.
        Target = &FDiskGroups.back();
    }
    Target->Items.push_back(TDiskViewItem{ATag, ADriveNumber, AHeader, {}});
    ContentChanged();
}

void TFileView::AddDiskVolume(int32_t ATag, int32_t AParentTag, int32_t ADriveNumber)
{
    // Searches from the newest disk backwards, so if a disk tag occurs twice the volume goes to
    // the one added last. A parent that is not found leaves everything unchanged and sends no
    // notice.
    for (auto Group = FDiskGroups.rbegin(); Group != FDiskGroups.rend(); ++Group)
        for (auto Disk = Group->Items.rbegin(); Disk != Group->Items.rend(); ++Disk)
            if (Disk->Tag == AParentTag) {
                Disk->Volumes.push_back(TDiskViewVolume{ATag, ADriveNumber});
                ContentChanged();
                return;
            }
}

void TFileView::RenameDiskGroup(int32_t ATag, const std::string& AText)
{
    for (TDiskViewGroup& Group : FDiskGroups)
        if (Group.Tag == ATag) {
            Group.Text = AText;
            break;
        }
    Repaint();
}

void TFileView::Update()
{
    ContentChanged();
    Relayout();
    Repaint();
}

void TFileView::RefreshNeeded(QObject*)
{
    Repaint();
}

void TFileView::Repaint()
{
    if (TItemView* View = CurrentView())
        View->Repaint();
    update();
}

int32_t TFileView::Count() const
{
    // Summed in 64 bits and capped at INT32_MAX, so a huge list cannot turn into a negative count.
    // In the disks style each disk counts along with its volumes: two disks with 2 and 0 volumes
    // give (1 + 2) + (1 + 0) = 4.
    int64_t Result = 0;
    if (FViewStyle == vsDisks) {
        for (const TDiskViewGroup& Group : FDiskGroups)
            for (const TDiskViewItem& Disk : Group.Items)
                Result += 1 + static_cast<int64_t>(Disk.Volumes.size());
    } else {
        for (const TFileViewGroup& Group : FGroups)
            Result += static_cast<int64_t>(Group.Items.size());
    }
    return static_cast<int32_t>(std::min<int64_t>(Result, INT32_MAX));
}

// Lists the tags in display order, group after group, with each disk directly followed by its
// volumes. ViewKeyDown uses positions in this list as flat indexes, so the order here and the
// count in Count have to stay in step.
std::vector<int32_t> TFileView::Items() const
{
    std::vector<int32_t> Result;
    Result.reserve(static_cast<size_t>(Count()));
    if (FViewStyle == vsDisks) {
        for (const TDiskViewGroup& Group : FDiskGroups)
            for (const TDiskViewItem& Disk : Group.Items) {
                Result.push_back(Disk.Tag);
                for (const TDiskViewVolume& Volume : Disk.Volumes)
                    Result.push_back(Volume.Tag);
            }
    } else {
        for (const TFileViewGroup& Group : FGroups)
            Result.insert(Result.end(), Group.Items.begin(), Group.Items.end());
    }
    return Result;
}

// ---------------------------------------------------------------------------------------------
// Selection and focus
// ---------------------------------------------------------------------------------------------

void TFileView::RaiseSelChanged()
{
    emit SelChanged();
    if (OnSelChanged)
        OnSelChanged(this);
}

// Selection changes reported by a view pass through here. FUpdating is set during deletions, style
// switches and sorts that keep the selection, so their intermediate states do not reach the owner.
void TFileView::ViewSelChanged()
{
    if (!FUpdating)
        RaiseSelChanged();
}

std::vector<int32_t> TFileView::SelectedItems() const
{
    const TItemView* View = CurrentView();
    return View ? View->SelectedItems() : std::vector<int32_t>();
}

void TFileView::SetSelectedItems(const std::vector<int32_t>& ATags)
{
    if (TItemView* View = CurrentView())
        View->SetSelectedItems(ATags);
    // The event is held back both between BeginUpdate and EndUpdate and while FUpdating is set. It
    // is not made up for later: EndUpdate repaints but raises no selection event.
    if (!IsUpdating() && !FUpdating)
        RaiseSelChanged();
}

int32_t TFileView::SelCount() const
{
    const TItemView* View = CurrentView();
    return View ? View->SelCount() : 0;
}

// Gives -1 when nothing is selected, when there is no view and when the query throws; a caller
// cannot tell these cases apart.
int32_t TFileView::FirstSelectedItem() const
{
    try {
        const std::vector<int32_t> Selected = SelectedItems();
        return Selected.empty() ? -1 : Selected.front();
    } catch (...) {
        return -1;
    }
}

void TFileView::ClearSelection()
{
    if (TItemView* View = CurrentView())
        View->ClearSelection();
}

void TFileView::SelectAll()
{
    if (TItemView* View = CurrentView())
        View->SelectAll();
}

void TFileView::SelectFirstItem()
{
    if (TItemView* View = CurrentView())
        View->SelectFirstItem();
}

void TFileView::InvertSelection()
{
    // Takes the selected tags out of the full list, once per selected occurrence, and selects what
    // is left. With the items {1, 2, 2, 3} and 2 selected once, the new selection is {1, 2, 3}. If
    // everything was selected, it becomes empty.
    SetSelectedItems(WithoutCounted(Items(), CountTags(SelectedItems())));
}

// With a last position of 4, the value 9 becomes 4 and -3 becomes -1, which stands for no row. In
// an empty view the last position is below 0, so any value gives -1.
int32_t TFileView::ClampRow(int32_t Value) const
{
    // Against the view's own positions, so that a value past the end is its last item also
    // where header rows count.
    const TItemView* View = CurrentView();
    const int32_t Clamped = std::min(Value, View ? View->LastPosition() : Count() - 1);
    return Clamped < 0 ? -1 : Clamped;
}

void TFileView::SelectAndFocusRow(int32_t Value)
{
    if (TItemView* View = CurrentView())
        View->SelectAndFocus(ClampRow(Value));
}

int32_t TFileView::FocusedRow() const
{
    const TItemView* View = CurrentView();
    return View ? View->FocusedPosition() : -1;
}

void TFileView::SetFocusedRow(int32_t Value)
{
    if (TItemView* View = CurrentView())
        View->SetFocusedPosition(ClampRow(Value));
}

bool TFileView::IsFocused() const
{
    const TItemView* View = CurrentView();
    // The keyboard focus normally sits in the control of the view, not in this widget, so both are
    // asked.
    return hasFocus() || (View && View->IsFocused());
}

void TFileView::SetFocus()
{
    TItemView* View = CurrentView();
    // The focus is handed to the view's control and only while both widgets are visible.
    // SetViewStyle therefore calls this after the new view has been brought to the front.
    if (View && isVisible() && View->Control()->isVisible())
        View->Control()->setFocus(Qt::OtherFocusReason);
}

void TFileView::ScrollToTop()
{
    if (TItemView* View = CurrentView())
        View->ScrollToTop();
}

void TFileView::ScrollToItem(int32_t ATag)
{
    if (DetailView)
        DetailView->ScrollToItem(ATag);
}

// ---------------------------------------------------------------------------------------------
// Check boxes
// ---------------------------------------------------------------------------------------------

void TFileView::SetAccessibleTexts(const QString& AName, const QString& ADescription)
{
    // The texts are stored on this widget as well, because InstallView reads them from here for a
    // view that is installed later.
    setAccessibleName(AName);
    setAccessibleDescription(ADescription);
    for (const std::unique_ptr<TItemView>& View : FViews)
        if (View) {
            View->Control()->setAccessibleName(AName);
            View->Control()->setAccessibleDescription(ADescription);
        }
}

void TFileView::SetShowCheckboxes(bool AValue)
{
    if (AValue == FShowCheckboxes)
        return;
    FShowCheckboxes = AValue;
    // The cast gives all entries of the list the same pointer type, which a braced list in a range
    // loop needs. The disk view is left out, since it has no check boxes; the check methods below
    // answer with nothing in the disks style for the same reason.
    for (TItemView* View : {static_cast<TItemView*>(ListView), DetailView, IconView})
        if (View)
            View->SetShowCheckboxes(AValue);
}

std::vector<int32_t> TFileView::CheckedItems() const
{
    const TItemView* View = CurrentView();
    return View && FViewStyle != vsDisks ? View->CheckedItems() : std::vector<int32_t>();
}

void TFileView::SetCheckedItems(const std::vector<int32_t>& ATags)
{
    TItemView* View = CurrentView();
    if (View && FViewStyle != vsDisks)
        View->SetCheckedItems(ATags);
    if (!IsUpdating())
        Repaint();
}

int32_t TFileView::CheckedCount() const
{
    const TItemView* View = CurrentView();
    return View && FViewStyle != vsDisks ? View->CheckedCount() : 0;
}

bool TFileView::IsChecked(int32_t ATag) const
{
    const TItemView* View = CurrentView();
    return View && FViewStyle != vsDisks && View->IsChecked(ATag);
}

void TFileView::SetChecked(int32_t ATag, bool Value)
{
    TItemView* View = CurrentView();
    if (View && FViewStyle != vsDisks)
        View->SetChecked(ATag, Value);
}

// ---------------------------------------------------------------------------------------------
// Columns and header
// ---------------------------------------------------------------------------------------------

TDetailColumn* TFileView::AddColumn(float AWidth, Qt::Alignment AHorzAlign, const std::string& AText)
{
    return DetailView ? DetailView->AddColumn(AWidth, AHorzAlign, AText) : nullptr;
}

void TFileView::DeleteColumns()
{
    if (DetailView)
        DetailView->DeleteColumns();
}

void TFileView::RenameColumn(int32_t Index, const std::string& NewName)
{
    if (DetailView)
        DetailView->RenameColumn(Index, NewName);
}

void TFileView::ResizeColumn(int32_t Index, float NewWidth)
{
    if (DetailView)
        DetailView->ResizeColumn(Index, NewWidth);
}

void TFileView::EditCell(int32_t ACol)
{
    if (DetailView)
        DetailView->EditCell(ACol);
}

void TFileView::SetShowHeader(bool AValue)
{
    if (AValue == FShowHeader)
        return;
    FShowHeader = AValue;
    if (DetailView)
        DetailView->SetShowHeader(AValue);
}

void TFileView::SetColumnClick(bool AValue)
{
    if (AValue == FColumnClick)
        return;
    FColumnClick = AValue;
    if (DetailView)
        DetailView->SetColumnClick(AValue);
}

void TFileView::SetColumnResize(bool AValue)
{
    if (AValue == FColumnResize)
        return;
    FColumnResize = AValue;
    if (DetailView)
        DetailView->SetColumnResize(AValue);
}

void TFileView::SetAutoSizeLastColumn(bool AValue)
{
    if (AValue == FAutoSizeLastColumn)
        return;
    FAutoSizeLastColumn = AValue;
    if (DetailView)
        DetailView->SetAutoSizeLastColumn(AValue);
}

void TFileView::SetShowIcons(bool AValue)
{
    if (AValue == FShowIcons)
        return;
    FShowIcons = AValue;
    if (DetailView)
        DetailView->SetShowIcons(AValue);
}

void TFileView::SetFirstColumnOffset(float AValue)
{
    // This value is not kept here but passed straight on, like the sort column, the background
    // colour and the drawing events below. InstallView thus has no copy of it to give to another
    // details view.
    if (DetailView)
        DetailView->SetFirstColumnOffset(AValue);
}

void TFileView::SetSortIndex(int32_t AValue)
{
    if (DetailView)
        DetailView->SetSortIndex(AValue);
}

void TFileView::SetSortReverse(int32_t AValue)
{
    if (DetailView)
        DetailView->SetSortReverse(AValue);
}

void TFileView::SetBgColor(uint32_t AColor)
{
    if (DetailView)
        DetailView->SetBgColor(AColor);
}

void TFileView::SetOnGetImage(const TOnFileViewGetImage& AEvent)
{
    if (DetailView)
        DetailView->SetOnGetImage(AEvent);
}

void TFileView::SetOnDrawCell(const TOnFileViewDrawCell& AEvent)
{
    if (DetailView)
        DetailView->SetOnDrawCell(AEvent);
}

void TFileView::SetOnDrawColumnHeader(const TDrawColumnHeaderEvent& AEvent)
{
    if (DetailView)
        DetailView->SetOnDrawColumnHeader(AEvent);
}

void TFileView::ResetFontCanvas()
{
    Guarded([&] {
        if (DetailView)
            DetailView->ResetFontCanvas(font());
    })();
}

// ---------------------------------------------------------------------------------------------
// Looks and behaviour
// ---------------------------------------------------------------------------------------------

void TFileView::SetBorder(bool AValue)
{
    FBorder = AValue;
    for (auto& View : FViews)
        if (View)
            View->SetBorder(AValue);
}

void TFileView::SetMultiselect(bool AValue)
{
    if (AValue == FMultiselect)
        return;
    FMultiselect = AValue;
    for (auto& View : FViews)
        if (View)
            View->SetMultiselect(AValue);
}

void TFileView::SetShowGroups(bool AValue)
{
    if (AValue == FShowGroups)
        return;
    FShowGroups = AValue;
    // The list view is not among these, matching InstallView, which does not pass it this setting
    // either.
    for (TItemView* View : {DetailView, IconView, DiskView})
        if (View)
            View->SetShowGroups(AValue);
}

void TFileView::SetShowEmptyGroups(bool AValue)
{
    if (AValue == FShowEmptyGroups)
        return;
    FShowEmptyGroups = AValue;
    for (TItemView* View : {DetailView, DiskView})
        if (View)
            View->SetShowEmptyGroups(AValue);
}

void TFileView::SetPopupMenu(QMenu* AMenu)
{
    FPopupMenu = AMenu;
    for (auto& View : FViews)
        if (View)
            View->SetPopupMenu(AMenu);
}

void TFileView::SetDragDestControls(const TControlArray& AControls)
{
    if (AControls == FDragDestControls)
        return;
    FDragDestControls = AControls;
    for (TItemView* View : {static_cast<TItemView*>(ListView), DetailView, IconView})
        if (View)
            View->SetDragDestControls(AControls);
}

void TFileView::SetThumbnailSize(const QSizeF& ASize)
{
    FThumbnailSize = ASize;
    if (IconView)
        IconView->SetThumbnailSize(ASize);
}

void TFileView::SetThumbnailShadow(bool AValue)
{
    FThumbnailShadow = AValue;
    if (IconView)
        IconView->SetThumbnailShadow(AValue);
}

void TFileView::SetCellSpace(const QSizeF& ASpace)
{
    if (IconView)
        IconView->SetCellSpace(ASpace);
}

void TFileView::SetOnBeforeDrawItem(const TOnFileViewBeforeDrawItem& AEvent)
{
    if (IconView)
        IconView->SetOnBeforeDrawItem(AEvent);
}

void TFileView::SetClock(TViewClock AClock)
{
    FClock = AClock;
    // The type-ahead gets the same clock as the views, so replacing the clock moves all
    // time-dependent behaviour together.
    FTypeAhead.SetClock(AClock);
    for (auto& View : FViews)
        if (View)
            View->SetClock(AClock);
}

// ---------------------------------------------------------------------------------------------
// Style switch
// ---------------------------------------------------------------------------------------------

void TFileView::RestoreSelection(const std::vector<int32_t>& ASelected, const std::vector<int32_t>& AChecked)
{
    // Callers keep FUpdating set until this has returned; otherwise SetSelectedItems would report
    // the restored selection as a new one. The checks are restored only while check boxes are
    // shown, as they are read only then.
    Guarded([&] {
        SetSelectedItems(ASelected);
        if (FShowCheckboxes)
            SetCheckedItems(AChecked);
    })();
}

// Switches the style and carries the selection, the checks and the focus over to the new view. All
// three are read while FViewStyle still names the old style, because SelectedItems and
// CheckedItems ask the view that is current at that moment.
void TFileView::SetViewStyle(TViewStyle AValue)
{
    if (AValue == FViewStyle)
        return;
    FUpdating = true;
    TItemView* Old = CurrentView();
    const bool HadFocus = Old && Old->IsFocused();
    std::vector<int32_t> Selected;
    std::vector<int32_t> Checked;
    Guarded([&] {
        Selected = SelectedItems();
        if (FShowCheckboxes)
            Checked = CheckedItems();
    })();
    Guarded([&] {
        FViewStyle = AValue;
        // The icon view is told before it may be shown. Two styles can share it, and then the
        // current view stays the same and this call is what changes its look.
        if (IconView)
            IconView->SetViewStyle(AValue);
        // Only the new view is shown; the stack gives it its size at once (no re-entrant event
        // processing), so that the relayout and the restored selection's scrolling see it.
        TItemView* View = CurrentView();
        FStack->setCurrentWidget(View ? View->Control() : FEmptyPage);
        Relayout();
    })();
    RestoreSelection(Selected, Checked);
    // The focus is moved only if the old view had it, so a switch does not take the focus from
    // another control.
    if (HadFocus)
        SetFocus();
    Repaint();
    FUpdating = false;
}

// ---------------------------------------------------------------------------------------------
// Sorting
// ---------------------------------------------------------------------------------------------

void TFileView::SortDisks()
{
    for (TDiskViewGroup& Group : FDiskGroups) {
        if (Group.Items.size() < 2)
            continue;
        // StableSortTags orders numbers, so the positions of the disks are sorted instead of the
        // disks. The disks stay in place meanwhile, and the comparison can look up their tags by
        // position. The tags {30, 10, 20} in ascending order give the positions {1, 2, 0}.
        std::vector<int32_t> Order(Group.Items.size());
        for (size_t I = 0; I < Order.size(); ++I)
            Order[I] = static_cast<int32_t>(I);
        StableSortTags(Order, [this, &Group](int32_t A, int32_t B) {
            // OnCompare must be set, which both callers check beforehand. The last argument is
            // true for disks and false for file items.
            return OnCompare(Group.Items[static_cast<size_t>(A)].Tag, Group.Items[static_cast<size_t>(B)].Tag, true) >
                   0;
        });
        TDiskViewItems Sorted;
        Sorted.reserve(Group.Items.size());
        for (const int32_t Index : Order)
            Sorted.push_back(std::move(Group.Items[static_cast<size_t>(Index)]));
        Group.Items = std::move(Sorted);
    }
}

// The frame around both kinds of sort: save the selection, clear it, reorder the groups, tell the
// views, lay out and restore. ASortGroups only reorders the lists and leaves the notices to this
// method.
template <class TSortGroups>
void TFileView::SortWith(bool SaveSelection, TSortGroups ASortGroups)
{
    // When the selection is not kept, the events stay on, so the owner learns through the view
    // that clearing has changed it.
    FUpdating = SaveSelection;
    std::vector<int32_t> Selected;
    std::vector<int32_t> Checked;
    Guarded([&] {
        if (SaveSelection) {
            Selected = SelectedItems();
            if (FShowCheckboxes)
                Checked = CheckedItems();
        }
        ClearSelection();
        ASortGroups();
    })();
    // The views are told before the layout and the restoring, since both depend on the new
    // positions of the items.
    ContentChanged();
    Guarded([&] { Relayout(); })();
    if (SaveSelection)
        RestoreSelection(Selected, Checked);
    FUpdating = false;
    Repaint();
}

void TFileView::Sort(bool SaveSelection)
{
    if (!OnCompare) {
        Relayout();
        Repaint();
        return;
    }
    SortWith(SaveSelection, [this] {
        // Each group is sorted by itself, so an item stays in its group. A result above 0 means
        // that A belongs after B; 0 leaves the two in their present order.
        for (TFileViewGroup& Group : FGroups)
            if (Group.Items.size() >= 2)
                StableSortTags(Group.Items, [this](int32_t A, int32_t B) { return OnCompare(A, B, false) > 0; });
        SortDisks();
    });
}

void TFileView::SortFast(bool SaveSelection)
{
    if (!OnCompareFast)
        return;
    SortWith(SaveSelection, [this] {
        // The owner's handler gets the whole list of a group and orders it in one call, also when
        // it is empty or has a single item. Disks still need OnCompare and keep their order
        // without it.
        for (TFileViewGroup& Group : FGroups)
            OnCompareFast(Group.Items);
        if (OnCompare)
            SortDisks();
    });
}

// ---------------------------------------------------------------------------------------------
// Updates and type-ahead
// ---------------------------------------------------------------------------------------------

void TFileView::BeginUpdate()
{
    ++FUpdateCount;
}

void TFileView::EndUpdate()
{
    // A surplus call is ignored, so the count cannot fall below 0. Calls may be nested, and only
    // the one that closes the outermost BeginUpdate repaints.
    if (FUpdateCount == 0)
        return;
    if (--FUpdateCount == 0)
        Repaint();
}

void TFileView::ViewKeyDown(QObject* Sender, int32_t& AKey, char32_t& AKeyChar, Qt::KeyboardModifiers AShift)
{
    Guarded([&] {
        std::string Lower;
        // Space and keys without a character are passed on as an empty string, so they add no
        // letter to the search text. Other characters are lowered here, so typing R searches for
        // r.
        if (AKeyChar != 0 && AKeyChar != U' ')
            Lower = QString::fromUcs4(&AKeyChar, 1).toLower().toStdString();
        if (FTypeAhead.Key(Lower)) {
            if (OnGetData) {
                const std::vector<int32_t> All = Items();
                const TItemView* View = CurrentView();
                const QString Text = QString::fromStdString(FTypeAhead.Text());
                // The search runs over the flat positions of Items, with the focused item as its
                // reference or -1 if there is none. An item matches if the text of its column 0,
                // lowered, begins with the typed text, which is already in lower case.
                const int32_t Found = FTypeAhead.Find(
                    static_cast<int32_t>(All.size()), View ? View->FocusedFlatIndex() : -1, [&](int32_t AIndex) {
                        bool Bold = false;
                        return QString::fromStdString(GetData(All[static_cast<size_t>(AIndex)], 0, Bold))
                            .toLower()
                            .startsWith(Text);
                    });
                if (Found >= 0)
                    SetSelectedItems({All[static_cast<size_t>(Found)]});
            }
            // Called whenever Key asked for a search, even if no item matched or no text handler
            // is set.
            FTypeAhead.Searched();
        }
    })();
    // The owner's handler comes after the search, so it sees the new selection. It receives the
    // key and the character by reference, and its changes reach the view.
    if (OnKeyDown)
        OnKeyDown(Sender, AKey, AKeyChar, AShift);
}
