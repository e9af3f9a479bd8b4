// The vendor page of the RAID constructor wizard: the manufacturers of RAID controllers and NAS
// devices with the levels and block sizes each uses, ticked for the manufacturers whose metadata
// the detection found. A tick belongs to a whole branch, and a node is ticked while any node below
// it is.
#pragma once

#include "e_uRaidAutodetect.h"

#include <QWidget>

#include <functional>

class QAction;
class QMenu;
class QToolButton;
class TTreeView;
class TTreeViewItem;

class TfrmRaidVendor : public QWidget
{
    Q_OBJECT

public:
    explicit TfrmRaidVendor(QWidget* AOwner = nullptr);

    void PrepareInfo();
    void PostInfo();
    // One row per ticked level, in tree order, with the level's ticked block sizes.
    TRaidVendorTypes GetCheckedRaids() const;

    // Ticks or unticks a node with the whole branch below it and corrects the nodes above.
    void SetNodeChecked(TTreeViewItem* AItem, bool AValue);
    void PropagateChecks(TTreeViewItem* AItem);

    void actSelectExecute();
    void actSelectAllExecute();
    void actClearSelectionExecute();
    void actInvertSelectionExecute();
    void actExpandAllExecute();
    void actCollapseAllExecute();
    void UpdateActions();

    std::function<void(QObject* Sender, bool AEnabled)> OnSetNextEnabled;

    TTreeView* tvMain = nullptr;
    QToolButton* btnSelectAll = nullptr;
    QToolButton* btnClearSelection = nullptr;
    QToolButton* btnInvertSelection = nullptr;
    QMenu* pmMain = nullptr;
    QAction* actSelect = nullptr;
    QAction* actSelectAll = nullptr;
    QAction* actClearSelection = nullptr;
    QAction* actInvertSelection = nullptr;
    QAction* actExpandAll = nullptr;
    QAction* actCollapseAll = nullptr;

private:
    void ChangeLanguage();
    void FillTree();
    void AddVendor(size_t AVendor);
    bool Invert(TTreeViewItem* AItem);

    TRaidVendorInfos FRaidAutodetect;
    int32_t FUpdating = 0;
};
