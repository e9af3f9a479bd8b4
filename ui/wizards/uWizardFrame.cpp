// The common frame of the wizards.
#include "uWizardFrame.h"

#include "uInterfaceFunc.h"
#include "uResources.h"

#include <QAction>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <utility>

// Lays a dialog out as a wizard, with a white top panel, a stack of empty pages and a button row,
// and hands back pointers to the parts. The actions hold the state: a click on a button triggers
// its action, and a change of the action is copied back to the button by SyncButton. PlaceFrame
// later fills the pages by index, and DescribeWizardButtons finds the heading and buttons by the
// object names given here, so those names must stay in step. All parts hang below AForm in Qt's
// ownership, so the returned pointers are good only while the dialog lives.
TWizardFrame BuildWizardFrame(QDialog* AForm, int32_t APageCount)
{
    TWizardFrame Result{};
    AForm->resize(704, 516);
    AForm->setMinimumSize(600, 420);
    // CustomizeWindowHint drops the default title bar set, leaving just the hints listed. Changing
    // flags hides a window that is already shown, so this belongs before the dialog is shown.
    AForm->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint);
    auto* Layout = new QVBoxLayout(AForm);
    Layout->setContentsMargins(0, 0, 0, 0);
    Layout->setSpacing(0);

    auto* Top = new QFrame(AForm);
    Top->setObjectName("pnTop");
    Top->setAutoFillBackground(true);
    // The selector names the panel because QLabel is a QFrame too: a bare rule would draw the
    // border around the labels inside as well.
    Top->setStyleSheet("QFrame#pnTop { background: white; border-bottom: 1px solid #D5D5D5; }");
    auto* TopLayout = new QHBoxLayout(Top);
    TopLayout->setContentsMargins(16, 10, 16, 10);
    auto* Texts = new QVBoxLayout();
    Result.lblHeading = new QLabel(Top);
    Result.lblHeading->setObjectName("lblHeading");
    // Plain text keeps a heading that holds markup characters from being read as rich text.
    Result.lblHeading->setTextFormat(Qt::PlainText);
    QFont Bold = Result.lblHeading->font();
    Bold.setBold(true);
    Result.lblHeading->setFont(Bold);
    Result.lblComments = new QLabel(Top);
    Result.lblComments->setObjectName("lblComments");
    Result.lblComments->setTextFormat(Qt::PlainText);
    Result.lblComments->setWordWrap(true);
    Result.lblComments->setContentsMargins(12, 0, 0, 0);
    Texts->addWidget(Result.lblHeading);
    Texts->addWidget(Result.lblComments, 1);
    TopLayout->addLayout(Texts, 1);
    Result.imgLogo = new QLabel(Top);
    Result.imgLogo->setObjectName("imgLogo");
    Result.imgLogo->setPixmap(dmResources.GetBitmap(TdmResources::bnMasterIcon));
    TopLayout->addWidget(Result.imgLogo, 0, Qt::AlignVCenter);
    Layout->addWidget(Top);

    Result.tcMain = new QStackedWidget(AForm);
    Result.tcMain->setObjectName("tcMain");
    for (int32_t I = 0; I < APageCount; ++I) {
        auto* Tab = new QWidget(Result.tcMain);
        // Three pages give ti0, ti1 and ti2; the number is the index PlaceFrame takes.
        Tab->setObjectName(QString("ti%1").arg(I));
        auto* TabLayout = new QVBoxLayout(Tab);
        TabLayout->setContentsMargins(0, 0, 0, 0);
        Result.tcMain->addWidget(Tab);
    }
    Layout->addWidget(Result.tcMain, 1);

    auto* Line = new QFrame(AForm);
    Line->setObjectName("lnButtons");
    Line->setFrameShape(QFrame::HLine);
    Line->setFrameShadow(QFrame::Sunken);
    Layout->addWidget(Line);
    auto* Buttons = new QWidget(AForm);
    Buttons->setObjectName("laButtons");
    auto* ButtonLayout = new QHBoxLayout(Buttons);
    ButtonLayout->setContentsMargins(12, 8, 12, 10);
    auto NewButton = [Buttons](const char* AName) {
        auto* Button = new QPushButton(Buttons);
        Button->setObjectName(AName);
        // Push buttons in a QDialog are auto-default otherwise, and Enter in a page's field could
        // press one of them.
        Button->setAutoDefault(false);
        Button->setMinimumWidth(88);
        return Button;
    };
    Result.btnHelp = NewButton("btnHelp");
    Result.btnBack = NewButton("btnBack");
    Result.btnNext = NewButton("btnNext");
    Result.btnCancel = NewButton("btnCancel");
    ButtonLayout->addWidget(Result.btnHelp);
    ButtonLayout->addStretch(1);
    ButtonLayout->addWidget(Result.btnBack);
    ButtonLayout->addWidget(Result.btnNext);
    ButtonLayout->addSpacing(8);
    ButtonLayout->addWidget(Result.btnCancel);
    Layout->addWidget(Buttons);

    auto NewAction = [AForm](const char* AName) {
        auto* Action = new QAction(AForm);
        Action->setObjectName(AName);
        // A shortcut works only for an action that belongs to a widget; F1 needs this.
        AForm->addAction(Action);
        return Action;
    };
    Result.actHelp = NewAction("actHelp");
    Result.actHelp->setShortcut(QKeySequence(Qt::Key_F1));
    Result.actBack = NewAction("actBack");
    Result.actNext = NewAction("actNext");
    Result.actCancel = NewAction("actCancel");
    const std::pair<QPushButton*, QAction*> Pairs[] = {{Result.btnHelp, Result.actHelp},
                                                       {Result.btnBack, Result.actBack},
                                                       {Result.btnNext, Result.actNext},
                                                       {Result.btnCancel, Result.actCancel}};
    for (const auto& [Button, Action] : Pairs) {
        QObject::connect(Button, &QPushButton::clicked, Action, Guarded([Action] {
                             if (Action->isEnabled())
                                 Action->trigger();
                         }));
        // Nothing is copied at connection time, so a button has no caption until its action first
        // changes or SyncButton is called.
        QObject::connect(Action, &QAction::changed, Button, Guarded([Button, Action] { SyncButton(Button, Action); }));
    }
    return Result;
}

void SyncButton(QPushButton* AButton, const QAction* AAction)
{
    AButton->setText(AAction->text());
    // The mnemonic mark is taken out for screen readers: "&Next" is read as "Next".
    AButton->setAccessibleName(QString(AAction->text()).remove(QLatin1Char('&')));
    AButton->setEnabled(AAction->isEnabled());
    AButton->setVisible(AAction->isVisible());
}

// Copies the heading's text as it is now, so it has to be called again after the heading changes.
// Without a heading nothing is done, and a button not found is passed over.
void DescribeWizardButtons(QDialog* AForm)
{
    const auto* Heading = AForm->findChild<QLabel*>("lblHeading");
    if (Heading == nullptr)
        return;
    for (const char* Name : {"btnHelp", "btnBack", "btnNext", "btnCancel"})
        if (auto* Button = AForm->findChild<QPushButton*>(Name))
            Button->setAccessibleDescription(Heading->text());
}

// A null frame or an index outside the stack is ignored: with three pages, 0 to 2 are taken.
void TWizardFrame::PlaceFrame(QWidget* AFrame, int32_t AIndex) const
{
    if (AFrame == nullptr || AIndex < 0 || AIndex >= tcMain->count())
        return;
    QWidget* Tab = tcMain->widget(AIndex);
    // A repeated call returns here, so a frame hidden since then stays hidden.
    if (AFrame->parentWidget() == Tab)
        return;
    // The page becomes the frame's owner. Changing the parent hides a widget, hence the show() at
    // the end.
    AFrame->setParent(Tab);
    Tab->layout()->addWidget(AFrame);
    AFrame->show();
}
