// The toolbar of the main window: panels of large picture-and-text buttons bound to the window's
// actions. A panel is as wide as its visible buttons; whole panels are shown or hidden and keep
// their place in the adding order.
#pragma once

#include <QToolButton>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <vector>

class QAction;

// The panels of the toolbar.
enum class TToolbarPanel : uint8_t
{
    ptRaid,
    ptGeneral,
    ptFindFile,
    ptImage,
    ptWhere
};

// A toolbar button: the picture of its kind above its action's text; a disabled button draws the
// picture in its grey mode.
class TToolbarButton : public QToolButton
{
    Q_OBJECT

public:
    explicit TToolbarButton(QWidget* AParent = nullptr);

    // Takes the action's text, hint, enabled and visible state, and runs it when clicked.
    void SetAction(QAction* AAction);
    QAction* Action() const { return FAction; }
    // Raised after the button was shown or hidden by its action.
    std::function<void(TToolbarButton* Sender)> OnVisibleChanged;

private:
    void ActionChanged();
    QAction* FAction = nullptr;
};

class TfrmToolbar : public QWidget
{
    Q_OBJECT

public:
    using TPanelType = TToolbarPanel;
    enum TButtonType : uint8_t
    {
        btRaid,
        btMaster,
        btRecovery,
        btFindFile,
        btCreateImage,
        btMountImage,
        btUnmountImage,
        btCommunity,
        btWhere
    };
    struct TToolButton
    {
        TButtonType ButtonType = btRaid;
        TToolbarButton* Button = nullptr;
    };
    using TToolButtons = std::vector<TToolButton>;
    struct TToolPanel
    {
        TPanelType PanelType = TPanelType::ptRaid;
        QWidget* Layout = nullptr;
        TToolButtons Buttons;
    };
    using TToolPanels = std::vector<TToolPanel>;

    static constexpr int32_t cWidth = 920;
    static constexpr int32_t cHeight = 76;
    static constexpr int32_t cPaddingLeft = 4;
    static constexpr int32_t cPaddingTop = 7;
    static constexpr int32_t cPaddingBottom = 9;
    static constexpr int32_t cPanelMargin = 48;
    static constexpr int32_t cButtonMargin = 6;
    static constexpr int32_t cButtonTextMargin = 8;
    static constexpr int32_t cIconSize = 32;

    explicit TfrmToolbar(QWidget* AOwner = nullptr);
    ~TfrmToolbar() override;

    QWidget* pnMain = nullptr;

    // Appends a panel; button I gets action I when AActions has one.
    void AddPanel(TPanelType AType, const std::vector<TButtonType>& AButtons, const std::vector<QAction*>& AActions);
    // Shows or hides the first panel of that type; nothing for a type without a panel.
    void SetPanelVisible(TPanelType AType, bool AVisible);
    // Re-stacks the panels from the left in adding order.
    void RealignPanels();
    // Re-fits every button to its text and recomputes every panel's width.
    void ResizeButtons();
    const TToolPanels& Panels() const { return FPanels; }
    // The first panel of that type, null for none.
    const TToolPanel* FindPanel(TPanelType AType) const;
    void BeginUpdate() { ++FUpdateCount; }
    void EndUpdate();

protected:
    void resizeEvent(QResizeEvent* AEvent) override;

private:
    void UpdatePanelWidth(TToolPanel& APanel);
    void ButtonVisibleChanged(TToolbarButton* Sender);
    void FitButton(TToolbarButton* AButton);

    TToolPanels FPanels;
    int32_t FUpdateCount = 0;
};
