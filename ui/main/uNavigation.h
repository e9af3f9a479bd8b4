// The navigation bar at the left of the main window's button bar: Back, Forward and Up with a
// history of the folder-tree nodes shown, drop-down lists of the history in either direction, and
// the same three commands in a menu of the main menu. What showing a node and going up mean, the
// main window says through its events.
#pragma once

#include "e_uTypes.h"

#include <QMenu>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QAction;
class QMenu;
class QToolButton;
class TTreeViewItem;

// The text of a node's caption as a menu entry shows it ("&" doubled, no mnemonic) and as a hint
// (escaped, never read as markup).
QString MenuCaption(const QString& AText);
QString PlainHint(const QString& AText);

// What the file list of the main window shows (vcFiles at start); written only by the file list,
// read by the navigation, the folder tree, the status bar and the action states.
extern TViewCategory ViewCategory;

class TfrmNavigation : public QWidget
{
    Q_OBJECT

public:
    static constexpr int32_t cHeight = 48;
    static constexpr int32_t cButtonWidth = 32;
    static constexpr int32_t cButtonHeight = 46;
    static constexpr int32_t cButtonMarginRight = 16;

    explicit TfrmNavigation(QWidget* AOwner = nullptr);
    ~TfrmNavigation() override;

    // Records a node that was shown.
    void SetPath(TTreeViewItem* AItem);
    // Forgets a node that is going to be freed.
    void DeleteItem(TTreeViewItem* AItem);
    // Backspace in the file list: Back, or Up when there is nothing behind.
    void BackClicked();
    void ChangeLanguage();
    QMenu* MainMenuItem() const { return FMainMenuItem; }
    void SetMainMenuItem(QMenu* AValue);
    void UpdateState();
    void GoToIndex(int32_t AIndex);
    void BeginUpdate() { ++FUpdateCount; }
    void EndUpdate() { --FUpdateCount; }
    bool IsUpdating() const { return FUpdateCount > 0; }

    void actBackExecute();
    void actForwardExecute();
    void actUpExecute();
    // Fills pmMain with the history behind (ABack) or ahead of the current entry.
    void pmMainPopup(bool ABack);

    const std::vector<TTreeViewItem*>& Items() const { return FItems; }
    int32_t Current() const { return FCurrent; }

    std::function<bool(std::string& AName)> OnGetUpEnabled;
    std::function<void(TTreeViewItem* AItem)> OnGoToItem;
    std::function<void()> OnGoUp;

    QToolButton* btnBack;
    QToolButton* btnForward;
    QToolButton* btnUp;
    QMenu* pmMain;
    QAction* actBack;
    QAction* actForward;
    QAction* actUp;

private:
    void AddHistoryItem(int32_t AIndex);
    void RemoveAt(int32_t AIndex);

    std::vector<TTreeViewItem*> FItems;
    int32_t FCurrent = -1;
    // The menu may go before the bar: the pointer clears itself then.
    QPointer<QMenu> FMainMenuItem;
    std::vector<QAction*> FMainMenuEntries;
    int32_t FUpdateCount = 0;
};
