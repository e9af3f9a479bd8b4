// The file-types page of the deep-analysis wizard: all files, or a check tree of the signature
// search's file types grouped by kind.
#pragma once

#include <QWidget>

#include <functional>
#include <string>
#include <vector>

// Declares a wizard page with two radio buttons, a tree and actions that select, clear, invert,
// expand or collapse, and the plain value it hands out. The owner calls PrepareInfo before showing
// the page and reads the choice through GetFileTypes, which leaves the page unchanged.
class QAction;
class QLabel;
class QMenu;
class QRadioButton;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;

enum TMasterFileChoice : uint8_t
{
    fcAll,
    fcTypes
};

struct TMasterFile
{
    // A default-constructed value means all files, with an empty type list.
    TMasterFileChoice FileChoice = fcAll;
    std::vector<std::string> FileTypes;
};

class TfrmMasterFileTypes : public QWidget
{
    Q_OBJECT

public:
    explicit TfrmMasterFileTypes(QWidget* AOwner = nullptr);

    void PrepareInfo();
    TMasterFile GetFileTypes() const;

    // Empty until an owner assigns it; calling an empty std::function throws
    // std::bad_function_call, so test it first.
    std::function<void(bool AEnabled)> OnSetNextEnabled;

    QRadioButton* rbAllFiles;
    QRadioButton* rbFileTypes;
    QLabel* imgMain;
    QTreeWidget* tvMain;
    QToolButton* btnSelectAll;
    QToolButton* btnClearSelection;
    QToolButton* btnInvertSelection;
    QMenu* pmMain;
    QAction* actSelect;
    QAction* actSelectAll;
    QAction* actClearSelection;
    QAction* actInvertSelection;
    QAction* actExpandAll;
    QAction* actCollapseAll;

    void actSelectExecute();
    void actSelectAllExecute();
    void actClearSelectionExecute();
    void actInvertSelectionExecute();
    void actExpandAllExecute();
    void actCollapseAllExecute();
    void UpdateActions();

private:
    void ChangeLanguage();
    void FillTree();
    void PropagateCheck(QTreeWidgetItem* AItem);
    void SetAllChecks(bool AChecked);

    int FUpdating = 0;
};
