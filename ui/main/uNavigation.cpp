// The navigation bar of the main window.
#include "uNavigation.h"

#include "e_uLanguage.h"
#include "uFunctions.h"
#include "uInterfaceFunc.h"
#include "uSpeedButton.h"
#include "uTreeView.h"

#include <QAction>
#include <QHBoxLayout>
#include <QMenu>
#include <QStyle>

// Keeps a history of shown tree nodes as a list of pointers with a current position, and offers it
// through three actions shared by the buttons, the shortcuts and the main menu. SetPath records a
// node, cutting off what lay ahead. Back, Forward and the drop-down entries end in GoToIndex,
// which moves the position and lets OnGoToItem show the node while the update count keeps SetPath
// from recording it again. UpdateState derives the enabled states and hints from the position. The
// nodes belong to others, so DeleteItem must be called before a node is freed.
TViewCategory ViewCategory = vcFiles;

namespace {

QString ToQString(const std::string& AText)
{
    return QString::fromUtf8(AText.data(), static_cast<qsizetype>(AText.size()));
}

QString Caption(TTreeViewItem* AItem)
{
    return AItem ? AItem->Text() : QString();
}

} // namespace

QString MenuCaption(const QString& AText)
{
    // The replacement works in place, so it is done on a copy. Each ampersand is doubled by
    // itself: "a&&b" becomes "a&&&&b".
    QString Result = AText;
    return Result.replace(QLatin1Char('&'), QLatin1String("&&"));
}

QString PlainHint(const QString& AText)
{
    if (AText.isEmpty())
        return AText;
    // The paragraph tag makes Qt take the hint as rich text, so the escaped characters appear as
    // typed, and the pre style keeps a long caption from being wrapped.
    return QLatin1String("<p style='white-space:pre'>") + AText.toHtmlEscaped() + QLatin1String("</p>");
}

TfrmNavigation::TfrmNavigation(QWidget* AOwner) : QWidget(AOwner)
{
    setObjectName("frmNavigation");
    setFixedHeight(cHeight);
    auto* Layout = new QHBoxLayout(this);
    Layout->setContentsMargins(0, 0, 0, 0);
    Layout->setSpacing(0);
    pmMain = new QMenu(this);
    pmMain->setObjectName("pmMain");
    auto MakeAction = [this](const char* AName, const char* AText, const QKeySequence& AShortcut) {
        auto* Action = new QAction(QString::fromLatin1(AText), this);
        Action->setObjectName(AName);
        Action->setShortcut(AShortcut);
        Action->setShortcutContext(Qt::WindowShortcut);
        // A shortcut works only for an action that belongs to a widget of the window, so each
        // action is added to the bar itself as well as to its button.
        addAction(Action);
        return Action;
    };
    actBack = MakeAction("actBack", "Back", QKeySequence(Qt::ALT | Qt::Key_Left));
    actForward = MakeAction("actForward", "Forward", QKeySequence(Qt::ALT | Qt::Key_Right));
    actUp = MakeAction("actUp", "Up", QKeySequence(Qt::ALT | Qt::Key_Up));
    connect(actBack, &QAction::triggered, this, Guarded([this] { actBackExecute(); }));
    connect(actForward, &QAction::triggered, this, Guarded([this] { actForwardExecute(); }));
    connect(actUp, &QAction::triggered, this, Guarded([this] { actUpExecute(); }));
    auto MakeButton = [this, Layout](const char* AName, QAction* AAction, const char* AStyle, bool AHistory) {
        auto* Button = new TSpeedButton(this);
        Button->setObjectName(AName);
        Button->setDefaultAction(AAction);
        Button->setProperty("styleLookup", QString::fromLatin1(AStyle));
        Button->setFixedSize(cButtonWidth, cButtonHeight);
        Button->setToolButtonStyle(Qt::ToolButtonIconOnly);
        Button->setContextMenuPolicy(Qt::CustomContextMenu);
        if (AHistory)
            connect(Button, &QWidget::customContextMenuRequested, this, Guarded([this, Button](const QPoint& APoint) {
                        // The list is rebuilt at each request, because the history may have
                        // changed since the last one. The comparison picks the direction, and is
                        // made only when the signal comes, after btnBack has been set.
                        pmMainPopup(Button == btnBack);
                        if (!pmMain->isEmpty())
                            pmMain->popup(Button->mapToGlobal(APoint));
                    }));
        Layout->addSpacing(0);
        Layout->addWidget(Button);
        Layout->addSpacing(cButtonMarginRight);
        return Button;
    };
    // The arrows of the platform's style: the buttons show pictures only, never a cut text.
    actBack->setIcon(style()->standardIcon(QStyle::SP_ArrowBack));
    actForward->setIcon(style()->standardIcon(QStyle::SP_ArrowForward));
    actUp->setIcon(style()->standardIcon(QStyle::SP_ArrowUp));
    btnBack = MakeButton("btnBack", actBack, "navigation_back", true);
    btnForward = MakeButton("btnForward", actForward, "navigation_forward", true);
    btnUp = MakeButton("btnUp", actUp, "navigation_up", false);
    // Three buttons of 32 with a margin of 16 each make 144.
    setFixedWidth(3 * (cButtonWidth + cButtonMarginRight));
    UpdateState();
}

TfrmNavigation::~TfrmNavigation()
{
    Guarded([&] {
        FItems.clear();
        FCurrent = -1;
        // The actions are children of the bar, so they are taken out of the main menu before they
        // go.
        SetMainMenuItem(nullptr);
    })();
}

void TfrmNavigation::SetPath(TTreeViewItem* AItem)
{
    Guarded([&] {
        if (IsUpdating() || !AItem)
            return;
        // The position can be -1 while entries remain: with A current in A, B, deleting A leaves B
        // and no current entry.
        const bool OutOfRange = FCurrent < 0 || FCurrent >= static_cast<int32_t>(FItems.size());
        if (!FItems.empty() && !OutOfRange && FItems[static_cast<size_t>(FCurrent)] == AItem)
            return;
        // Showing a new node from the middle drops everything ahead: from A, B, C with A current,
        // D gives A, D.
        if (!OutOfRange)
            FItems.resize(static_cast<size_t>(FCurrent) + 1);
        // After the cut the last entry is the current one and differs from AItem. The test matters
        // when there was no valid position: then the last entry may already be this node.
        if (FItems.empty() || FItems.back() != AItem)
            FItems.push_back(AItem);
        FCurrent = static_cast<int32_t>(FItems.size()) - 1;
        UpdateState();
    })();
}

void TfrmNavigation::RemoveAt(int32_t AIndex)
{
    FItems.erase(FItems.begin() + AIndex);
    // The position follows its entry when an earlier one goes. When the current entry itself goes,
    // the one before it becomes current, or none (-1) if it was the first.
    if (AIndex <= FCurrent)
        --FCurrent;
}

void TfrmNavigation::DeleteItem(TTreeViewItem* AItem)
{
    Guarded([&] {
        // Going from the end, a removal does not shift the entries still to be looked at. For A,
        // B, A, C with C current, deleting B first leaves A, A, C; the second A then goes too,
        // which gives A, C with C still current at 1.
        for (int32_t I = static_cast<int32_t>(FItems.size()) - 1; I >= 0; --I) {
            if (I >= static_cast<int32_t>(FItems.size()) || FItems[static_cast<size_t>(I)] != AItem)
                continue;
            RemoveAt(I);
            // The entries that have become neighbours must not be the same node twice.
            if (I > 0 && I < static_cast<int32_t>(FItems.size()) &&
                FItems[static_cast<size_t>(I) - 1] == FItems[static_cast<size_t>(I)])
                RemoveAt(I);
        }
    })();
}

void TfrmNavigation::BackClicked()
{
    if (actBack->isEnabled())
        actBack->trigger();
    else if (actUp->isEnabled())
        actUp->trigger();
}

void TfrmNavigation::ChangeLanguage()
{
    actBack->setText(ToQString(Lang::Menu[38]));
    actForward->setText(ToQString(Lang::Menu[40]));
    actUp->setText(ToQString(Lang::Menu[42]));
    // The hints are built from the language texts too, so they must be made again.
    UpdateState();
}

void TfrmNavigation::SetMainMenuItem(QMenu* AValue)
{
    Guarded([&] {
        // Only the entries added here are removed; others in the old menu stay. The menu does not
        // own them, so removing one does not delete it.
        if (FMainMenuItem)
            for (QAction* Entry : FMainMenuEntries)
                FMainMenuItem->removeAction(Entry);
        FMainMenuEntries.clear();
        FMainMenuItem = AValue;
        if (!AValue)
            return;
        for (QAction* Action : {actBack, actForward, actUp}) {
            AValue->addAction(Action);
            FMainMenuEntries.push_back(Action);
        }
    })();
}

void TfrmNavigation::UpdateState()
{
    Guarded([&] {
        const int32_t Last = static_cast<int32_t>(FItems.size()) - 1;
        actBack->setEnabled(FCurrent > 0);
        actForward->setEnabled(FCurrent < Last);
        std::string Up;
        // The handler also fills Up with the parent's name, so it must run before the hint is
        // built below. Without a handler Up is disabled.
        actUp->setEnabled(OnGetUpEnabled && OnGetUpEnabled(Up));
        // The name comes from the entry before the current one, so the position must be at least 1
        // and at most one past the last entry to give a valid index.
        QString Back = FCurrent < 1 || FCurrent > Last + 1
                           ? ToQString(Lang::Menu[38])
                           : ToQString(FormatText(Lang::Menu[39],
                                                  {Caption(FItems[static_cast<size_t>(FCurrent) - 1]).toStdString()}));
        QString Forward = FCurrent >= 0 && FCurrent < Last
                              ? ToQString(FormatText(
                                    Lang::Menu[41], {Caption(FItems[static_cast<size_t>(FCurrent) + 1]).toStdString()}))
                              : ToQString(Lang::Menu[40]);
        // A name of blanks alone counts as none and gives the plain hint.
        QString UpHint = TrimText(Up).empty() ? ToQString(Lang::Menu[42]) : ToQString(FormatText(Lang::Menu[43], {Up}));
        actBack->setToolTip(PlainHint(Back));
        actForward->setToolTip(PlainHint(Forward));
        actUp->setToolTip(PlainHint(UpHint));
    })();
}

void TfrmNavigation::GoToIndex(int32_t AIndex)
{
    if (IsUpdating())
        return;
    // While the count is above zero, SetPath and a nested GoToIndex return at once, so the handler
    // can show the node without altering the history. EndUpdate must follow, or no later node
    // would be recorded.
    BeginUpdate();
    Guarded([&] {
        if (AIndex >= 0 && AIndex < static_cast<int32_t>(FItems.size()) && OnGoToItem) {
            FCurrent = AIndex;
            OnGoToItem(FItems[static_cast<size_t>(AIndex)]);
            UpdateState();
        }
    })();
    EndUpdate();
}

void TfrmNavigation::actBackExecute()
{
    // Search results are not in the history, so Back from them shows the current entry again
    // instead of the one before it.
    GoToIndex(ViewCategory == vcSearchResults ? FCurrent : FCurrent - 1);
}

void TfrmNavigation::actForwardExecute()
{
    GoToIndex(FCurrent + 1);
}

void TfrmNavigation::actUpExecute()
{
    if (OnGoUp)
        OnGoUp();
}

void TfrmNavigation::AddHistoryItem(int32_t AIndex)
{
    if (AIndex < 0 || AIndex >= static_cast<int32_t>(FItems.size()))
        return;
    auto* Entry = new QAction(MenuCaption(Caption(FItems[static_cast<size_t>(AIndex)])), pmMain);
    Entry->setData(AIndex);
    Entry->setCheckable(true);
    Entry->setChecked(AIndex == FCurrent);
    connect(Entry, &QAction::triggered, this, Guarded([this, AIndex] { GoToIndex(AIndex); }));
    pmMain->addAction(Entry);
}

void TfrmNavigation::pmMainPopup(bool ABack)
{
    Guarded([&] {
        // The entries are children of pmMain and would pile up without the delete. The loop runs
        // over a copy of the list, as each deleted action leaves the menu.
        for (QAction* Entry : pmMain->actions())
            delete Entry;
        pmMain->clear();
        if (ABack) {
            // Back lists the nearest entry first, Forward the farthest: with B current in A, B, C,
            // D, Back gives A and Forward gives D, C.
            for (int32_t I = FCurrent - 1; I >= 0; --I)
                AddHistoryItem(I);
        } else {
            for (int32_t I = static_cast<int32_t>(FItems.size()) - 1; I > FCurrent; --I)
                AddHistoryItem(I);
        }
    })();
}
