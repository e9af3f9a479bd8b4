// The toolbar of the main window.
#include "uToolbar.h"

#include "uInterfaceFunc.h"
#include "uResources.h"

#include <QAction>
#include <QFontMetrics>
#include <QIcon>

#include <algorithm>
#include <cmath>

namespace {

// Shown unless hidden on purpose: a child that was never shown itself still counts as shown,
// since it appears with its parent.
bool IsShown(const QWidget* AWidget)
{
    return !(AWidget->testAttribute(Qt::WA_WState_ExplicitShowHide) && AWidget->testAttribute(Qt::WA_WState_Hidden));
}

} // namespace

TToolbarButton::TToolbarButton(QWidget* AParent) : QToolButton(AParent)
{
    setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    setAutoRaise(true);
    setIconSize(QSize(TfrmToolbar::cIconSize, TfrmToolbar::cIconSize));
    setFocusPolicy(Qt::NoFocus);
}

// Binds the button to an action: later changes come in through the changed signal, and clicks go
// out through trigger. A null action returns early and leaves the look as it was.
void TToolbarButton::SetAction(QAction* AAction)
{
    if (FAction)
        disconnect(FAction, nullptr, this, nullptr);
    FAction = AAction;
    if (!FAction)
        return;
    // The signal does not say what changed, so ActionChanged reads the whole state of the action
    // again each time.
    connect(FAction, &QAction::changed, this, Guarded([this] { ActionChanged(); }));
    connect(this, &QToolButton::clicked, FAction, Guarded([this] {
                if (FAction)
                    FAction->trigger();
            }));
    // The signal covers later changes only, so the present state is taken over by hand.
    ActionChanged();
}

void TToolbarButton::ActionChanged()
{
    if (!FAction)
        return;
    // "&Recovery\tCtrl+R" ends up as "Recovery". A new text does not alter the width, which
    // FitButton has fixed; ResizeButtons has to follow.
    QString Text = FAction->text();
    // The menu's shortcut column and accelerator marks are not part of the button's text.
    if (const qsizetype Tab = Text.indexOf(QLatin1Char('\t')); Tab >= 0)
        Text.truncate(Tab);
    Text.remove(QLatin1Char('&'));
    if (text() != Text)
        setText(Text);
    setToolTip(FAction->toolTip());
    // For screen readers: the button's text, and the action's hint.
    setAccessibleName(Text);
    setAccessibleDescription(FAction->toolTip());
    setEnabled(FAction->isEnabled());
    const bool Visible = FAction->isVisible();
    // Testing isVisible() here would report a change on every call as long as the toolbar itself
    // is not on screen. The button is switched before the callback, because the panel layout reads
    // its new state.
    if (IsShown(this) != Visible) {
        setVisible(Visible);
        if (OnVisibleChanged)
            OnVisibleChanged(this);
    }
}

TfrmToolbar::TfrmToolbar(QWidget* AOwner) : QWidget(AOwner)
{
    setObjectName("frmToolbar");
    resize(cWidth, cHeight);
    setFixedHeight(cHeight);
    pnMain = new QWidget(this);
    pnMain->setObjectName("pnMain");
    pnMain->setAttribute(Qt::WA_TransparentForMouseEvents, false);
    // No layout manages pnMain, so resizeEvent has to repeat this. The resize above cannot reach
    // that handler too early: Qt holds the event back until a hidden widget is shown.
    pnMain->setGeometry(rect());
}

TfrmToolbar::~TfrmToolbar()
{
    Guarded([&] {
        for (auto Panel = FPanels.rbegin(); Panel != FPanels.rend(); ++Panel) {
            // Each button is a child of its panel's widget. Deleted first, it leaves the parent's
            // child list, so the parent does not delete it again.
            for (auto Button = Panel->Buttons.rbegin(); Button != Panel->Buttons.rend(); ++Button)
                delete Button->Button;
            delete Panel->Layout;
        }
        FPanels.clear();
    })();
}

// Only lowers the count, and never below zero; it does no layout. Code that changes buttons
// between the two calls must update the panels itself.
void TfrmToolbar::EndUpdate()
{
    if (FUpdateCount > 0)
        --FUpdateCount;
}

void TfrmToolbar::FitButton(TToolbarButton* AButton)
{
    const QFontMetrics Metrics(AButton->font());
    // A text 60 pixels wide gives 60 + 2 * 8 = 76; one of 20 gives 36 and is raised to 32 + 16 =
    // 48, room for the icon.
    const int TextWidth = Metrics.horizontalAdvance(AButton->text()) + 2 * cButtonTextMargin;
    AButton->setFixedWidth(std::max(TextWidth, cIconSize + 2 * cButtonTextMargin));
}

void TfrmToolbar::AddPanel(TPanelType AType, const std::vector<TButtonType>& AButtons,
                           const std::vector<QAction*>& AActions)
{
    BeginUpdate();
    Guarded([&] {
        TToolPanel Panel;
        Panel.PanelType = AType;
        Panel.Layout = new QWidget(pnMain);
        Panel.Layout->setObjectName(QStringLiteral("laPanel%1").arg(static_cast<int>(AType)));
        for (size_t I = 0; I < AButtons.size(); ++I) {
            auto* Button = new TToolbarButton(Panel.Layout);
            Button->setObjectName(QStringLiteral("btn%1").arg(static_cast<int>(AButtons[I])));
            Button->setProperty("StyleLookup", QStringLiteral("toolbar_button"));
            Button->setIcon(QIcon(dmResources.GetButtonBitmap(AButtons[I], 256)));
            if (I < AActions.size())
                Button->SetAction(AActions[I]);
            FitButton(Button);
            // Set after SetAction, so a button hidden by its action from the start raises nothing;
            // UpdatePanelWidth below leaves it out anyway.
            Button->OnVisibleChanged = Guarded([this](TToolbarButton* Sender) { ButtonVisibleChanged(Sender); });
            Panel.Buttons.push_back({AButtons[I], Button});
        }
        // May reallocate the vector, so pointers from FindPanel taken before this call are no
        // longer valid.
        FPanels.push_back(std::move(Panel));
        UpdatePanelWidth(FPanels.back());
        RealignPanels();
        // A child created under a parent that is already visible stays hidden until it is shown
        // explicitly.
        FPanels.back().Layout->show();
    })();
    EndUpdate();
}

void TfrmToolbar::UpdatePanelWidth(TToolPanel& APanel)
{
    // At the standard height this is 76 - 7 - 9 = 60.
    const int Height = std::max(0, height() - cPaddingTop - cPaddingBottom);
    int Width = 0;
    for (size_t I = 0; I < APanel.Buttons.size(); ++I) {
        TToolbarButton* Button = APanel.Buttons[I].Button;
        if (!IsShown(Button))
            continue;
        // Visible buttons of 80 and 90 pixels stand at 0 and 86 and make the panel 176 wide. With
        // the first hidden, the second moves to 0 and the width is 90.
        Button->setGeometry(Width, 0, Button->width(), Height);
        Width += Button->width();
        if (I + 1 < APanel.Buttons.size())
            Width += cButtonMargin;
    }
    APanel.Layout->setFixedSize(Width, Height);
    // The panels to the right start where this one ends, so a new width moves them.
    RealignPanels();
}

void TfrmToolbar::ButtonVisibleChanged(TToolbarButton* Sender)
{
    if (FUpdateCount > 0)
        return;
    for (TToolPanel& Panel : FPanels)
        for (const TToolButton& Button : Panel.Buttons)
            if (Button.Button == Sender) {
                UpdatePanelWidth(Panel);
                return;
            }
}

void TfrmToolbar::RealignPanels()
{
    int X = cPaddingLeft;
    for (TToolPanel& Panel : FPanels) {
        // A hidden panel takes neither width nor gap. After a panel 76 wide at 4, the next one
        // stands at 4 + 76 + 48 = 128.
        if (!IsShown(Panel.Layout))
            continue;
        Panel.Layout->move(X, cPaddingTop);
        X += Panel.Layout->width() + cPanelMargin;
    }
}

void TfrmToolbar::SetPanelVisible(TPanelType AType, bool AVisible)
{
    BeginUpdate();
    Guarded([&] {
        for (TToolPanel& Panel : FPanels)
            if (Panel.PanelType == AType) {
                Panel.Layout->setVisible(AVisible);
                // Must follow setVisible, since RealignPanels reads the flag that call sets.
                RealignPanels();
                break;
            }
    })();
    EndUpdate();
}

void TfrmToolbar::ResizeButtons()
{
    for (TToolPanel& Panel : FPanels) {
        // Hidden buttons are fitted as well, so they have the right width when they return.
        // Fitting comes first because the panel width is summed from the button widths.
        for (const TToolButton& Button : Panel.Buttons)
            FitButton(Button.Button);
        UpdatePanelWidth(Panel);
    }
}

const TfrmToolbar::TToolPanel* TfrmToolbar::FindPanel(TPanelType AType) const
{
    for (const TToolPanel& Panel : FPanels)
        if (Panel.PanelType == AType)
            return &Panel;
    return nullptr;
}

void TfrmToolbar::resizeEvent(QResizeEvent* AEvent)
{
    QWidget::resizeEvent(AEvent);
    pnMain->setGeometry(rect());
    // The height of panels and buttons is derived from the toolbar's height.
    for (TToolPanel& Panel : FPanels)
        UpdatePanelWidth(Panel);
}
