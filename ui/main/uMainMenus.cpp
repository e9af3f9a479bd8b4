// The main window's menus, drop-down buttons and toolbar, and its texts from the language tables.
#include "uMain.h"
#include "uMainPrivate.h"

#include "e_uDrives.h"
#include "e_uFiles.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uAbout.h"
#include "uBreadcrumbs.h"
#include "uCloseDialog.h"
#include "uCommunity.h"
#include "uFileList.h"
#include "uFind.h"
#include "uFolderList.h"
#include "uFunctions.h"
#include "uNavigation.h"
#include "uPopupMenu.h"
#include "uProgramInstance.h"
#include "uProgress.h"
#include "uRecoveryList.h"
#include "uResources.h"
#include "uSearchProgress.h"
#include "uSettings.h"
#include "uSplash.h"
#include "uStatusBar.h"
#include "uSystemIcons.h"
#include "uWhere.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QShortcut>
#include <QSplitter>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <pwd.h>
#include <utility>

// ---------------------------------------------------------------------------------------------
// Pictures, menus, drop-down buttons and the toolbar
// ---------------------------------------------------------------------------------------------

void TfMain::CreateMenus()
{
    // Gives an action an object name and hands it back, so a separator can be created, named and
    // stored in a member in one expression. addSeparator returns an ordinary QAction, which is why
    // this works for separators.
    auto Named = [](QAction* AAction, const char* AName) {
        AAction->setObjectName(AName);
        return AAction;
    };
    // Builds a menu but does not insert it; the caller adds it with addMenu or setMenu. The name
    // goes on the QMenu itself and its menu action gets the same name plus "Item", so miFile and
    // miFileItem stay apart and a lookup by name in ApplyCaptions hits the menu, not its action.
    // The English title stays until ApplyCaptions finds a text for that name.
    auto SubMenu = [this](QWidget* AParent, const char* AName, const char* ATitle) {
        auto* Menu = new QMenu(QString::fromLatin1(ATitle), AParent);
        Menu->setObjectName(AName);
        Menu->menuAction()->setObjectName(QString::fromLatin1(AName) + QStringLiteral("Item"));
        return Menu;
    };
    // Puts the same QAction objects into every menu it is called for, so text, check mark and
    // enabled state agree everywhere without copying. The separator splits the sort field from the
    // sort direction.
    auto AddSort = [this](QMenu* AMenu) {
        for (QAction* Action : {actSortByName, actSortByType, actSortBySize, actSortByFreeSize, actSortByFileSystem,
                                actSortByStatus, actSortByModified, actSortByCreated})
            AMenu->addAction(Action);
        AMenu->addSeparator();
        AMenu->addAction(actSortAscending);
        AMenu->addAction(actSortDescending);
    };

    // The actions and the agView group must exist before this point, since the menus below only
    // collect them. QMainWindow creates the menu bar on the first call and owns it.
    mmMain = menuBar();
    mmMain->setObjectName("mmMain");
    miFile = SubMenu(mmMain, "miFile", "File");
    mmMain->addMenu(miFile);
    miFile->addAction(actOpen);
    miFile->addAction(actReopen);
    miFileSeparator1 = Named(miFile->addSeparator(), "miFileSeparator1");
    miFile->addAction(actMaster);
    miFile->addSeparator();
    for (QAction* Action : {actRecovery, actAddToRecoveryList, actRecoveryFromList})
        miFile->addAction(Action);
    miFile->addSeparator();
    miFile->addAction(actSaveAnalysisInfo);
    miFile->addAction(actLoadAnalysisInfo);
    miFile->addSeparator();
    for (QAction* Action : {actPreviewFullScreen, actHexViewer, actProperties})
        miFile->addAction(Action);
    miFileSeparator5 = Named(miFile->addSeparator(), "miFileSeparator5");
    miFile->addAction(actExit);

    miEdit = SubMenu(mmMain, "miEdit", "Edit");
    mmMain->addMenu(miEdit);
    for (QAction* Action : {actSelectAll, actClearSelection, actInvertSelection})
        miEdit->addAction(Action);
    miEdit->addSeparator();
    for (QAction* Action : {actFindFile, actFindFileLocation, actChangeFirstCluster})
        miEdit->addAction(Action);
    miEdit->addSeparator();
    miEdit->addAction(actSettings);

    miView = SubMenu(mmMain, "miView", "View");
    mmMain->addMenu(miView);
    miPanels = SubMenu(miView, "miPanels", "Panels");
    miView->addMenu(miPanels);
    for (QAction* Action : {actFindFileBar, actImageBar, actWhereBar})
        miPanels->addAction(Action);
    miPanels->addSeparator();
    miPanels->addAction(actPreview);
    miPanels->addAction(actRecoveryList);
    miView->addSeparator();
    // The entries come in the order in which they were added to agView. The group is read once
    // here and once for pmView, so a view mode added to it later would appear in neither menu.
    for (QAction* Action : agView->actions())
        miView->addAction(Action);
    miView->addSeparator();
    miSort = SubMenu(miView, "miSort", "Sort by");
    miView->addMenu(miSort);
    AddSort(miSort);
    miNavigation = SubMenu(miView, "miNavigation", "Navigation");
    miView->addMenu(miNavigation);
    miFilter = SubMenu(miView, "miFilter", "Filter");
    miView->addMenu(miFilter);
    miFilter->addAction(actFilterExisting);
    miFilter->addAction(actFilterDeleted);
    miFilter->addSeparator();
    for (QAction* Action : {actFilterAllFiles, actFilterArchive, actFilterAudio, actFilterDatabase, actFilterDocument,
                            actFilterImage, actFilterVideo})
        miFilter->addAction(Action);
    miView->addSeparator();
    miLanguage = SubMenu(miView, "miLanguage", "Language");
    miView->addMenu(miLanguage);
    // The list is rebuilt on each opening, so its entries and check marks match the language items
    // at that moment. It cannot be filled once in CreateMenus without the marks going stale after
    // a change of language.
    connect(miLanguage, &QMenu::aboutToShow, this, Guarded([this] {
                Guarded([&] {
                    // QMenu::clear deletes the actions that the menu owns and no other widget
                    // shows, and their connections go with them, so repeated openings do not pile
                    // up entries or handlers.
                    miLanguage->clear();
                    const std::vector<TLanguageItem>& Items = Language.Items();
                    for (size_t I = 0; I < Items.size(); ++I) {
                        QAction* Item = miLanguage->addAction(ToQString(Items[I].Caption));
                        Item->setCheckable(true);
                        Item->setChecked(Items[I].Checked);
                        // The index is captured by value because the loop variable is gone when
                        // the entry is clicked. The third entry, for example, calls
                        // LanguageItemClick(2), so the number has to remain a position in
                        // Language.Items().
                        connect(Item, &QAction::triggered, this,
                                [I] { Language.LanguageItemClick(static_cast<int64_t>(I)); });
                    }
                })();
            }));
    miView->addAction(actRefresh);

    miService = SubMenu(mmMain, "miService", "Service");
    mmMain->addMenu(miService);
    miService->addAction(actRaidConstructor);
    miServiceSeparator1 = Named(miService->addSeparator(), "miServiceSeparator1");
    miService->addAction(actCreateImage);
    miService->addAction(actMountImage);
    miService->addSeparator();
    for (QAction* Action : {actFindPartitions, actCreateVirtualPartition, actCloseDisk})
        miService->addAction(Action);
    miServiceSeparator3 = Named(miService->addSeparator(), "miServiceSeparator3");
    miService->addAction(actAddCustomFolder);

    miHelp = SubMenu(mmMain, "miHelp", "Help");
    mmMain->addMenu(miHelp);
    miHelp->addAction(actHelp);
    miHelp->addSeparator();
    for (QAction* Action : {actFeedback, actCommunity, actWhere})
        miHelp->addAction(Action);
    miHelp->addSeparator();
    miHelp->addAction(actAbout);

    // The window is the parent, so it deletes these menus, and findChildren can reach them by
    // name.
    auto Popup = [this](const char* AName) {
        auto* Menu = new TPopupMenu(this);
        Menu->setObjectName(AName);
        return Menu;
    };
    pmView = Popup("pmView");
    for (QAction* Action : agView->actions())
        pmView->addAction(Action);
    pmSort = Popup("pmSort");
    AddSort(pmSort);
    // Holds the same actions in the same order as miFilter in the menu bar. A filter added to one
    // has to be added to the other by hand, as the two lists are written out separately.
    pmFilter = Popup("pmFilter");
    pmFilter->addAction(actFilterExisting);
    pmFilter->addAction(actFilterDeleted);
    pmFilter->addSeparator();
    for (QAction* Action : {actFilterAllFiles, actFilterArchive, actFilterAudio, actFilterDatabase, actFilterDocument,
                            actFilterImage, actFilterVideo})
        pmFilter->addAction(Action);
    pmHelp = Popup("pmHelp");
    pmHelp->addAction(actHelp);
    pmHelp->addSeparator();
    pmHelp->addAction(actFeedback);
    pmHelp->addAction(actCommunity);
    pmPanels = Popup("pmPanels");
    for (QAction* Action : {actFindFileBar, actImageBar, actWhereBar})
        pmPanels->addAction(Action);

    pmFolders = Popup("pmFolders");
    pmFolders->addAction(actExpand);
    pmFolders->setDefaultAction(actExpand);
    pmFolders->addSeparator();
    // The actFolders commands are objects of their own beside actReopen, actRecovery and the rest,
    // with their own state. Each therefore needs its own caption row even where the text is the
    // same: actReopen and actFoldersReopen both read entry 4 of the Menu section.
    for (QAction* Action : {actFoldersReopen, actFoldersRecovery, actRaidConstructor})
        pmFolders->addAction(Action);
    pmFolders->addSeparator();
    pmFolders->addAction(actAddCustomFolder);
    pmFolders->addSeparator();
    pmFolders->addAction(actFoldersCreateImage);
    pmFolders->addAction(actFoldersMountImage);
    pmFolders->addSeparator();
    for (QAction* Action : {actFoldersFindPartitions, actFoldersCreateVirtualPartition, actFoldersCloseDisk})
        pmFolders->addAction(Action);
    pmFolders->addSeparator();
    pmFolders->addAction(actFoldersHexViewer);
    pmFolders->addAction(actFoldersProperties);
    // However the menu opens, Expand follows the node selected then.
    connect(pmFolders, &QMenu::aboutToShow, this, Guarded([this] { pmFoldersPopup(); }));

    pmDisks = Popup("pmDisks");
    for (QAction* Action : {actOpen, actReopen, actRaidConstructor})
        pmDisks->addAction(Action);
    pmDisks->setDefaultAction(actOpen);
    pmDisks->addSeparator();
    pmDisks->addAction(actCreateImage);
    pmDisks->addAction(actMountImage);
    pmDisks->addSeparator();
    for (QAction* Action : {actFindPartitions, actCreateVirtualPartition, actCloseDisk})
        pmDisks->addAction(Action);
    pmDisks->addSeparator();
    for (QAction* Action : {actEngineerRaidWriteBlocks, actEngineerRaidReadBlocks, actEngineerRaidsInfo})
        pmDisks->addAction(Action);
    // Writing test stamps is chosen by stride: the entry opens the engineer service's choices.
    if (FServices.RaidMaster) {
        // The submenu hangs on the action already placed in pmDisks, so the existing entry opens
        // it and no second entry appears. Without the RaidMaster service the entry stays a plain
        // command.
        miEngineerRaidWriteBlocks = SubMenu(pmDisks, "miEngineerRaidWriteBlocks", "Write blocks to RAID");
        actEngineerRaidWriteBlocks->setMenu(miEngineerRaidWriteBlocks);
        FServices.RaidMaster->RaidWriteBlocksCreateMenu(miEngineerRaidWriteBlocks);
    }
    pmDisks->addSeparator();
    miDisksView = SubMenu(pmDisks, "miDisksView", "View");
    pmDisks->addMenu(miDisksView);
    // Differs from miFilesView below in its first entry alone: disks offer actViewDisks where
    // files offer actViewThumbnails. The other five modes are the same shared actions.
    for (QAction* Action : {actViewDisks, actViewLargeIcons, actViewIcons, actViewList, actViewDetails, actViewTiles})
        miDisksView->addAction(Action);
    miDisksSort = SubMenu(pmDisks, "miDisksSort", "Sort by");
    pmDisks->addMenu(miDisksSort);
    AddSort(miDisksSort);
    pmDisks->addSeparator();
    for (QAction* Action : {actRefresh, actHexViewer, actProperties})
        pmDisks->addAction(Action);

    pmFiles = Popup("pmFiles");
    pmFiles->addAction(actOpen);
    pmFiles->setDefaultAction(actOpen);
    pmFiles->addAction(actReopen);
    pmFiles->addSeparator();
    for (QAction* Action : {actRecovery, actAddToRecoveryList, actAddCustomFolder})
        pmFiles->addAction(Action);
    pmFiles->addSeparator();
    miFilesView = SubMenu(pmFiles, "miFilesView", "View");
    pmFiles->addMenu(miFilesView);
    for (QAction* Action :
         {actViewThumbnails, actViewLargeIcons, actViewIcons, actViewList, actViewDetails, actViewTiles})
        miFilesView->addAction(Action);
    miFilesSort = SubMenu(pmFiles, "miFilesSort", "Sort by");
    pmFiles->addMenu(miFilesSort);
    AddSort(miFilesSort);
    pmFiles->addSeparator();
    for (QAction* Action : {actChangeFirstCluster, actPreviewFullScreen, actFindFileLocation})
        pmFiles->addAction(Action);
    pmFiles->addSeparator();
    for (QAction* Action : {actRefresh, actHexViewer, actProperties})
        pmFiles->addAction(Action);
    // Has to come after the popups are made, because it dereferences pmSort, pmView and pmHelp.
    InitMenuStyles();
}

// Gives three of the drop-down menus their item style: check marks for sorting, glyphs with check
// marks for views, glyphs alone for help. The filter, panels and context menus get no style here.
void TfMain::InitMenuStyles()
{
    pmSort->ChangeItemsStyle(QStringLiteral("menuitem_check"));
    pmView->ChangeItemsStyle(QStringLiteral("menuitem_glyph_check"));
    pmHelp->ChangeItemsStyle(QStringLiteral("menuitem_glyph"));
    // The default commands (bold) are the menus' default actions: actExpand, and actOpen in the
    // file list's two menus.
}

// Builds the four drop-down buttons in a container of their own and appends it to pnButtonsLayout,
// so pnButtons and its layout must already exist. The buttons stand from left to right in the
// order of the Make calls. No clicked signal is connected: the mouse goes through eventFilter
// instead.
void TfMain::CreateButtons()
{
    auto* Buttons = new QWidget(pnButtons);
    Buttons->setObjectName("pnDropDownButtons");
    auto* Layout = new QHBoxLayout(Buttons);
    Layout->setContentsMargins(0, 0, 0, 0);
    Layout->setSpacing(2);
    auto Make = [this, Buttons, Layout](const char* AName, const char* AText, int32_t AImage) {
        auto* Button = new QToolButton(Buttons);
        Button->setObjectName(AName);
        Button->setText(QString::fromLatin1(AText));
        Button->setIcon(dmResources.ButtonImage(AImage));
        Button->setIconSize(QSize(16, 16));
        Button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        Button->setAutoRaise(true);
        // A press must not move the keyboard focus out of the view the user is working in.
        Button->setFocusPolicy(Qt::NoFocus);
        Button->setProperty("StyleLookup", QStringLiteral("button_dropdown"));
        // Sends the button's events to TfMain::eventFilter first, which is the link between a
        // press and the btn...MouseDown methods.
        Button->installEventFilter(this);
        Layout->addWidget(Button);
        return Button;
    };
    btnFilter = Make("btnFilter", "Filter", 7);
    // The checked state shows that a filter is active. The mouse cannot toggle it, because
    // eventFilter keeps presses and releases from the button; in this code SetFilterButton alone
    // changes it.
    btnFilter->setCheckable(true);
    btnSort = Make("btnSort", "Sort", 9);
    btnView = Make("btnView", "View", 0);
    btnHelp = Make("btnHelp", "Help", 10);
    pnButtonsLayout->addWidget(Buttons);
}

// Handles mouse input for the drop-down buttons and the context menu of the folder tree. Returning
// true stops the event before its target sees it; whatever is not taken goes on to QMainWindow.
bool TfMain::eventFilter(QObject* AWatched, QEvent* AEvent)
{
    const bool Taken = Guarded([&] {
        // For a quick second press Qt sends a double click in place of a press. Without the second
        // test that event would reach the button itself, and btnFilter could toggle its own
        // checked state.
        if (AEvent->type() == QEvent::MouseButtonPress || AEvent->type() == QEvent::MouseButtonDblClick) {
            const Qt::MouseButton Button = static_cast<QMouseEvent*>(AEvent)->button();
            if (AWatched == btnFilter) {
                btnFilterMouseDown(Button);
                return true;
            }
            if (AWatched == btnSort) {
                btnSortMouseDown(Button);
                return true;
            }
            if (AWatched == btnView) {
                btnViewMouseDown(Button);
                return true;
            }
            if (AWatched == btnHelp) {
                btnHelpMouseDown(Button);
                return true;
            }
        }
        // The release is swallowed too, so the button sees neither half of a click. This holds for
        // every mouse button, just as the press is taken even when its handler does nothing with
        // it.
        if (AEvent->type() == QEvent::MouseButtonRelease &&
            (AWatched == btnFilter || AWatched == btnSort || AWatched == btnView || AWatched == btnHelp))
            return true;
        if (FFolderList && AWatched == FFolderList->viewport() && AEvent->type() == QEvent::ContextMenu) {
            // The tree selects the node under the pointer first; the menu follows.
            const QPoint Where = static_cast<QContextMenuEvent*>(AEvent)->globalPos();
            // The queued call runs from the event loop, after this filter has returned false and
            // the tree has processed the event, so pmFolders opens for the newly selected node.
            // The position is copied beforehand because the event object no longer exists by then.
            QMetaObject::invokeMethod(this, Guarded([this, Where] {
                                          Guarded([&] {
                                              // Read when the queued call runs, not when the event
                                              // arrived, so a change the tree makes to
                                              // FFolderPopup while handling the event still
                                              // counts.
                                              if (!FFolderPopup)
                                                  return;
                                              pmFolders->Popup(static_cast<float>(Where.x()),
                                                               static_cast<float>(Where.y()));
                                          })();
                                      }),
                                      Qt::QueuedConnection);
        }
        return false;
    })();
    // The base class is asked only when the event was not taken, as the || stops at true.
    return Taken || QMainWindow::eventFilter(AWatched, AEvent);
}

// The button has two roles, chosen by its checked state: pressed in, it clears the filter and
// shows no menu; otherwise the left button opens pmFilter. Reading the state here is reliable
// because the press has not reached the button and so has not flipped it.
void TfMain::btnFilterMouseDown(Qt::MouseButton AButton)
{
    // Pressed in: a filter other than the default is active, and any press resets it.
    if (btnFilter->isChecked()) {
        TFileFilter& F = FFileFilter;
        // With all three flags already set there is nothing to reset, and ApplyFileFilter is not
        // run needlessly.
        if (!(F.Existing && F.Deleted && F.AllFiles)) {
            // The whole structure is replaced before the three flags are set, so no earlier choice
            // survives. A filter for deleted images, for example, becomes existing and deleted
            // files of all types.
            F = TFileFilter();
            F.Existing = true;
            F.Deleted = true;
            F.AllFiles = true;
            ApplyFileFilter();
        }
        return;
    }
    if (AButton == Qt::LeftButton)
        pmFilter->ShowUnderControl(btnFilter, 2, 2);
}

// Other mouse buttons do nothing, yet eventFilter still consumes their press. The view and help
// buttons below follow the same rule.
void TfMain::btnSortMouseDown(Qt::MouseButton AButton)
{
    if (AButton == Qt::LeftButton)
        pmSort->ShowUnderControl(btnSort, 2, 2);
}

void TfMain::btnViewMouseDown(Qt::MouseButton AButton)
{
    if (AButton == Qt::LeftButton)
        pmView->ShowUnderControl(btnView, 2, 2);
}

void TfMain::btnHelpMouseDown(Qt::MouseButton AButton)
{
    if (AButton == Qt::LeftButton)
        pmHelp->ShowUnderControl(btnHelp, 2, 2);
}

// Sets the look of the filter button but does not change FFileFilter. Since btnFilterMouseDown
// takes the checked state to mean that a filter is active, APressed has to agree with the filter
// in force.
void TfMain::SetFilterButton(bool APressed, int32_t AImageIndex)
{
    btnFilter->setChecked(APressed);
    btnFilter->setIcon(dmResources.ButtonImage(AImageIndex));
    // A QIcon does not tell which index it was made from, so the number is kept beside it as a
    // property.
    btnFilter->setProperty("ImageIndex", AImageIndex);
    // The callback is optional and runs last, when the button already shows the new state.
    if (OnSetFilterButton)
        OnSetFilterButton(APressed, AImageIndex);
}

// Creates the toolbar inside laToolbar, which must already have a layout, and fills it panel by
// panel. It also wires the panels menu and the callback that shows or hides a panel.
void TfMain::CreateToolbar()
{
    frmToolbar = new TfrmToolbar(laToolbar);
    laToolbar->layout()->addWidget(frmToolbar);
    using TB = TfrmToolbar;
    frmToolbar->AddPanel(TToolbarPanel::ptRaid, {TB::btRaid}, {actRaidConstructor});
    // The button list and the action list run in step: btMaster stands with actMaster, btRecovery
    // with actRecovery. Keep both in the same order when adding a button.
    frmToolbar->AddPanel(TToolbarPanel::ptGeneral, {TB::btMaster, TB::btRecovery}, {actMaster, actRecovery});
    frmToolbar->AddPanel(TToolbarPanel::ptFindFile, {TB::btFindFile}, {actFindFile});
    frmToolbar->AddPanel(TToolbarPanel::ptImage, {TB::btCreateImage, TB::btMountImage, TB::btUnmountImage},
                         {actCreateImage, actMountImage, actUnmountImage});
    frmToolbar->AddPanel(TToolbarPanel::ptWhere, {TB::btWhere}, {actWhere});
    // Qt emits customContextMenuRequested only under this policy; without it the handler below
    // would never run.
    frmToolbar->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(frmToolbar, &QWidget::customContextMenuRequested, this, Guarded([this](const QPoint& APoint) {
                Guarded([&] {
                    // The signal gives the point in the toolbar's own coordinates, while the popup
                    // is placed by screen position, as the folder menu is.
                    const QPoint Where = frmToolbar->mapToGlobal(APoint);
                    pmPanels->Popup(static_cast<float>(Where.x()), static_cast<float>(Where.y()));
                })();
            }));
    OnSetToolbarPanelVisible = Guarded([this](TToolbarPanel APanel, bool AVisible) {
        // The member is tested when the callback runs, so a call made while there is no toolbar
        // does nothing.
        if (frmToolbar)
            frmToolbar->SetPanelVisible(APanel, AVisible);
    });
}

// Swaps the recovery list shown in the window. The previous frame is hidden, not deleted, and
// passing the same frame again does not hide it. Null just drops the current frame. The pointer is
// stored as given, and this method does not release it.
void TfMain::SetRecoveryList(TRecoveryListFrame* ARecoveryList)
{
    if (frmRecoveryList && frmRecoveryList != ARecoveryList && frmRecoveryList->Widget())
        frmRecoveryList->Widget()->hide();
    frmRecoveryList = ARecoveryList;
    if (!frmRecoveryList)
        return;
    if (frmRecoveryList->Widget()) {
        // Adding the widget to the layout also makes it a child of the layout's owner. From then
        // on a search through the window's children can meet the list's own commands, which is why
        // ApplyCaptions has to filter them out.
        laRecoveryList->layout()->addWidget(frmRecoveryList->Widget());
        frmRecoveryList->Widget()->show();
    }
    // These are set even for a frame without a widget. They lead back to the window's own methods,
    // so closing or recovering from inside the list takes the path of the matching window command.
    frmRecoveryList->SetOnClose(Guarded([this] { actRecoveryListExecute(); }));
    frmRecoveryList->SetOnRecovery(Guarded([this] { actRecoveryFromListExecute(); }));
    frmRecoveryList->SetOnGetFileLocation(Guarded([this](const TFile& AFile) { return GetFileRecordLocation(AFile); }));
    frmRecoveryList->SetOnGetPreviewControls(Guarded([this] { return GetPreviewControls(); }));
    frmRecoveryList->SetOnSetPreview(Guarded([this](int32_t AFileNumber) { SetRecoveryListPreview(AFileNumber); }));
}

// ---------------------------------------------------------------------------------------------
// Texts
// ---------------------------------------------------------------------------------------------

const std::vector<TCaptionRow>& TfMain::CaptionTable()
{
    // Each row gives an object name, a language section, the index of the text and the index of
    // the hint, with -1 for no hint. The row for actMaster puts Menu entry 1 in its text and entry
    // 2 in its tooltip. Names must match the object names exactly, since ApplyCaptions skips a row
    // without a match and reports nothing. The table is built on the first call and shared
    // afterwards, so the returned reference stays valid.
    static const std::vector<TCaptionRow> Rows = {
        {"actMaster", "Menu", 1, 2},
        {"actOpen", "Menu", 3, -1},
        {"actReopen", "Menu", 4, -1},
        {"actFoldersReopen", "Menu", 4, -1},
        {"actRecovery", "Menu", 9, 10},
        {"actFoldersRecovery", "Menu", 9, 10},
        {"actFindPartitions", "Menu", 11, 12},
        {"actFoldersFindPartitions", "Menu", 11, -1},
        {"actProperties", "Menu", 13, -1},
        {"actFoldersProperties", "Menu", 13, -1},
        {"actExit", "Menu", 14, -1},
        {"actSelectAll", "Menu", 16, -1},
        {"actInvertSelection", "Menu", 17, -1},
        {"actFindFile", "Menu", 18, 19},
        {"actFindFileBar", "Menu", 18, -1},
        {"actImageBar", "Menu", 25, -1},
        {"actPreview", "Menu", 26, 27},
        {"actRecoveryList", "Menu", 28, -1},
        {"actAddToRecoveryList", "Menu", 32, -1},
        {"actRecoveryFromList", "Menu", 33, -1},
        {"actRefresh", "Menu", 34, -1},
        {"actCreateVirtualPartition", "Menu", 35, -1},
        {"actFoldersCreateVirtualPartition", "Menu", 35, -1},
        {"actHexViewer", "Menu", 36, -1},
        {"actFoldersHexViewer", "Menu", 36, -1},
        {"actFilterExisting", "Menu", 45, -1},
        {"actFilterDeleted", "Menu", 46, -1},
        {"actPreviewFullScreen", "Menu", 49, -1},
        {"actCreateImage", "Menu", 52, 53},
        {"actFoldersCreateImage", "Menu", 52, -1},
        {"actMountImage", "Menu", 54, 55},
        {"actFoldersMountImage", "Menu", 54, -1},
        {"actUnmountImage", "Menu", 56, 57},
        {"actSettings", "Menu", 58, -1},
        {"actHelp", "Menu", 60, 61},
        {"actAbout", "Menu", 64, -1},
        {"actFeedback", "Menu", 65, -1},
        {"actWhereBar", "Menu", 66, -1},
        {"actWhere", "Menu", 66, -1},
        {"actCommunity", "s_Community", 0, 1},
        {"actRaidConstructor", "e_Raid", 30, -1},
        {"actClearSelection", "e_Controls", 28, -1},
        {"actAddCustomFolder", "e_Controls", 33, -1},
        {"actCloseDisk", "e_Controls", 34, -1},
        {"actFoldersCloseDisk", "e_Controls", 34, -1},
        {"actChangeFirstCluster", "s_ChangeFirstCluster", 4, -1},
        {"actSaveAnalysisInfo", "s_SaveAnalysisInfo", 0, -1},
        {"actLoadAnalysisInfo", "s_SaveAnalysisInfo", 1, -1},
        {"actViewDisks", "e_General", 26, -1},
        {"actViewThumbnails", "e_General", 27, -1},
        {"actViewLargeIcons", "e_General", 28, -1},
        {"actViewIcons", "e_General", 29, -1},
        {"actViewList", "e_General", 30, -1},
        {"actViewDetails", "e_General", 31, -1},
        {"actViewTiles", "e_General", 32, -1},
        {"actSortAscending", "e_General", 35, -1},
        {"actSortDescending", "e_General", 36, -1},
        {"actSortByName", "e_Files", 11, -1},
        {"actSortByType", "e_Files", 12, -1},
        {"actSortBySize", "e_Files", 13, -1},
        {"actSortByStatus", "e_Files", 14, -1},
        {"actSortByModified", "e_Files", 15, -1},
        {"actSortByCreated", "e_Files", 16, -1},
        {"actSortByFreeSize", "e_Drives", 28, -1},
        {"actSortByFileSystem", "e_Drives", 29, -1},
        {"actFilterAllFiles", "MasterFileTypes", 2, -1},
        {"actFilterArchive", "MasterFileTypes", 5, -1},
        {"actFilterAudio", "MasterFileTypes", 6, -1},
        {"actFilterDatabase", "MasterFileTypes", 7, -1},
        {"actFilterDocument", "MasterFileTypes", 8, -1},
        {"actFilterImage", "MasterFileTypes", 9, -1},
        {"actFilterVideo", "MasterFileTypes", 10, -1},
        {"sdAnalysisInfo", "s_SaveAnalysisInfo", 2, -1},
        {"odAnalysisInfo", "s_SaveAnalysisInfo", 3, -1},
        {"miFile", "Menu", 0, -1},
        {"miEdit", "Menu", 15, -1},
        {"miView", "Menu", 22, -1},
        {"miDisksView", "Menu", 22, -1},
        {"miFilesView", "Menu", 22, -1},
        {"miPanels", "Menu", 23, -1},
        {"miSort", "e_General", 33, -1},
        {"miDisksSort", "e_General", 33, -1},
        {"miFilesSort", "e_General", 33, -1},
        {"miNavigation", "Menu", 37, -1},
        {"miFilter", "Menu", 44, -1},
        {"btnFilter", "Menu", 44, -1},
        {"miLanguage", "Menu", 50, -1},
        {"miService", "Menu", 51, -1},
        {"miHelp", "Menu", 59, -1},
        {"btnHelp", "Menu", 59, -1},
        {"btnSort", "Menu", 67, -1},
        {"btnView", "e_General", 24, -1},
    };
    return Rows;
}

namespace {

const TLanguageSection* SectionByName(const char* AName)
{
    // The main sections are searched before the common ones, so a name present in both resolves to
    // the main one. An unknown name gives null, which the caller must test.
    for (const auto* Sections : {&Lang::MainSections(), &Lang::CommonSections()})
        for (const TLanguageSection* Section : *Sections)
            if (std::strcmp(Section->Name(), AName) == 0)
                return Section;
    return nullptr;
}

// The menu's shortcut column of a command whose key is routed by the window.
QString WithKey(const QString& AText, const QKeySequence& AKey)
{
    // Qt draws the part after the tab in the shortcut column but binds no key to it, so this is
    // display text only.
    return AText + QLatin1Char('\t') + AKey.toString(QKeySequence::NativeText);
}

} // namespace

// Puts the texts of the current language on actions, menus and buttons, and can be run again after
// a change of language. A missing section, text or target skips the row, so the object keeps what
// it had, such as the English title from CreateMenus. The actions and drop-down buttons must exist
// first, because the lines after the loop use them untested; only the toolbar may be absent.
void TfMain::ApplyCaptions()
{
    for (const TCaptionRow& Row : CaptionTable()) {
        const TLanguageSection* Section = SectionByName(Row.Section);
        if (!Section)
            continue;
        std::string Text = (*Section)[Row.Index];
        if (Text.empty())
            continue;
        const QString Name = QString::fromLatin1(Row.Target);
        // This text is a pattern that takes the product name, so it is filled in before it goes on
        // the action.
        if (Name == QLatin1String("actAbout"))
            Text = FormatText(Text, {TFormatArgument(std::string(cProductName))});
        // This row and the next one name no object to caption: their texts are kept as file dialog
        // filters. They have to leave the loop here, before the search for a target.
        if (Name == QLatin1String("sdAnalysisInfo")) {
            FSaveAnalysisFilter = Text;
            continue;
        }
        if (Name == QLatin1String("odAnalysisInfo")) {
            FOpenAnalysisFilter = Text;
            continue;
        }
        // The recovery list has commands and menus of the same names: they are its own.
        QObject* Target = nullptr;
        QWidget* RecoveryList = frmRecoveryList ? frmRecoveryList->Widget() : nullptr;
        // Takes the first object of that name that lies outside the recovery list. Climbing the
        // parents ends either at the list's widget, which rejects the object, or at null, which
        // accepts it. Without a recovery list both tests in the loop mean the same, the climb
        // always ends at null and the first match wins.
        for (QObject* Object : findChildren<QObject*>(Name)) {
            QObject* Parent = Object;
            while (Parent && Parent != RecoveryList)
                Parent = Parent->parent();
            if (!Parent) {
                Target = Object;
                break;
            }
        }
        if (!Target)
            continue;
        const QString Caption = ToQString(Text);
        if (auto* Action = qobject_cast<QAction*>(Target)) {
            // The Where command keeps its text while it is not offered.
            if (Action == actWhere && !actWhere->isVisible())
                continue;
            // setText replaces the whole string, so the key has to be appended again each time.
            // The key is read from scFindPartitions, so the menu shows what that shortcut is
            // really set to.
            Action->setText(Action == actFindPartitions || Action == actFoldersFindPartitions
                                ? WithKey(Caption, scFindPartitions->key())
                                : Caption);
            if (Row.HintIndex >= 0)
                Action->setToolTip(ToQString((*Section)[Row.HintIndex]));
        } else if (auto* Menu = qobject_cast<QMenu*>(Target)) {
            Menu->setTitle(Caption);
        } else if (auto* Button = qobject_cast<QToolButton*>(Target)) {
            Button->setText(Caption);
        }
    }
    // The texts from here on stay out of the table because they depend on state, need a hint
    // without a caption, or have no translation.
    actWhere->setToolTip(ToQString(Lang::WhereFiles[0]));
    // The hint follows the state of the list: entry 30 while RecoveryListIsOn holds, entry 29
    // otherwise.
    actRecoveryList->setToolTip(ToQString(Lang::Menu[RecoveryListIsOn ? 30 : 29]));
    // The index sits in a member because this command's text can vary. Reading it here keeps the
    // current variant when the language changes.
    if (const std::string Text = Lang::Menu[FFindFileLocationText]; !Text.empty())
        actFindFileLocation->setText(ToQString(Text));
    if (const std::string Text = Lang::Main[0]; !Text.empty())
        actExpand->setText(ToQString(Text));
    // The three engineer commands have fixed English texts and read no language section.
    actEngineerRaidWriteBlocks->setText(QStringLiteral("Write blocks to RAID"));
    actEngineerRaidReadBlocks->setText(QStringLiteral("Read blocks from RAID"));
    actEngineerRaidsInfo->setText(QStringLiteral("Show RAID autodetected info"));
    actCommunity->setVisible(HasSocialLinks());
    // Widths depend on the captions, so the fitting must come after the loop that sets them. The
    // toolbar buttons are resized last for the same reason.
    for (QToolButton* Button : {btnFilter, btnSort, btnView, btnHelp})
        FitControlWidth(Button, 32, 0);
    if (frmToolbar)
        frmToolbar->ResizeButtons();
}

// The window title is not part of ApplyCaptions, so this has to be called separately whenever
// GetProductTitle may return something new.
void TfMain::UpdateTitle()
{
    const QString Title = ToQString(GetProductTitle());
    setWindowTitle(Title);
}
