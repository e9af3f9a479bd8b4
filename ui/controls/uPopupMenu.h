// The program's popup menu: drop-down placement under or above a control with a guard against
// reopening by the click that closed it, no superfluous separators while it is shown, and item
// styles given in bulk.
#pragma once

#include <QMenu>

#include <cstdint>
#include <functional>
#include <vector>

class TPopupMenu : public QMenu
{
    Q_OBJECT

public:
    // A request this soon after the menu closed is the click that closed it.
    static constexpr int64_t cReopenGuardMs = 500;
    // A menu that would open 1 to 7 pixels from the screen's left edge opens 8 pixels from it.
    static constexpr int32_t cMinimumLeft = 8;

    explicit TPopupMenu(QWidget* AParent = nullptr);

    // Opens the menu below AControl, or above it when the work area of its screen ends before the
    // menu would; returns when the menu has closed. A speed button looks pressed meanwhile.
    void ShowUnderControl(QWidget* AControl, float AMarginBottom, float AMarginTop);
    // Opens the menu at the screen point with the superfluous separators hidden; returns when the
    // menu has closed. The menu's items are as before afterwards.
    void Popup(float X, float Y);
    // Every top-level item without a style of its own gets ANewStyle.
    void ChangeItemsStyle(const QString& ANewStyle);
    // The same for the direct children of a submenu's item.
    static void ChangeSubitemsStyle(QAction* AParentItem, const QString& ANewStyle);
    // True while the menu is open through ShowUnderControl.
    bool IsPopup() const { return FIsPopup; }

    // The height the menu will have (0 without a visible item), for the placement.
    int32_t HeightEstimate();
    // Where the menu opens for a control at AControlTopLeft (screen) of AControlHeight.
    static QPoint Placement(const QPoint& AControlTopLeft, int32_t AControlHeight, int32_t AMenuHeight,
                            float AMarginBottom, float AMarginTop, const QRect& AWorkArea);
    // An item with an empty text or the text "-".
    static bool IsSeparatorItem(const QAction* AItem);
    // Hides separators at the top and the bottom and every separator that follows another; the
    // items hidden, for RestoreItems.
    std::vector<QAction*> HideSuperfluousSeparators();
    static void RestoreItems(const std::vector<QAction*>& AItems);
    // The style name of an item, empty for none.
    static QString ItemStyle(const QAction* AItem);
    static void SetItemStyle(QAction* AItem, const QString& AStyle);

    // The clock of the reopen guard (milliseconds); tests set one.
    void SetClock(std::function<int64_t()> AClock);
    // The moment the menu last closed after ShowUnderControl; 0 before it ever did.
    int64_t LastClosedTime() const { return FLastClosedTime; }

private:
    int64_t Now() const;

    bool FIsPopup = false;
    int64_t FLastClosedTime = 0;
    bool FClosedOnce = false;
    std::function<int64_t()> FClock;
};
