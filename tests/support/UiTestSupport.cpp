// Support of the tests of the user interface.
#include "UiTestSupport.h"

#include "uInterfaceFunc.h"
#include "uNavigation.h"
#include "uServices.h"
#include "uSplash.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPointer>
#include <QTimer>

// The base fixture is set up first, since the rest builds on it. The hooks go in last, when
// services, splash and view category are already in their starting state.
void TUiTest::SetUp()
{
    TEngineTest::SetUp();
    ResetServices();
    FreeSplash();
    ViewCategory = vcFiles;
    InstallInterfaceHooks();
}

// Undoes SetUp from the other end: the hooks go first and the base fixture last, so closing the
// windows runs without the hooks but still with the engine fixture in place.
void TUiTest::TearDown()
{
    RemoveInterfaceHooks();
    SetScreenScale(0);
    for (QWidget* Widget : QApplication::topLevelWidgets())
        Widget->close();
    // Handles what closing the windows has posted before the services are reset.
    QCoreApplication::processEvents();
    FreeSplash();
    ResetServices();
    ViewCategory = vcFiles;
    TEngineTest::TearDown();
}

// The condition is called at least once, even with a time of 0, and then again on every round, so
// it should be quick and free of side effects. After the time is over it gets one last call, which
// counts what the last round of events brought.
bool WaitUntil(const std::function<bool()>& ACondition, int ATimeoutMs)
{
    QElapsedTimer Timer;
    Timer.start();
    while (!ACondition()) {
        if (Timer.elapsed() > ATimeoutMs)
            return ACondition();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

struct TMessageAnswers::TState
{
    std::vector<bool> Answers;
    // Both the index of the next answer and the number of answers given.
    size_t Next = 0;
    std::vector<std::string> Texts;
    QTimer Timer;
};

TMessageAnswers::TMessageAnswers(std::vector<bool> AAnswers) : FState(new TState)
{
    FState->Answers = std::move(AAnswers);
    // The slot holds the state, not the object. The timer is part of that state, so deleting it
    // ends the connection too.
    TState* State = FState;
    QObject::connect(&State->Timer, &QTimer::timeout, [State] {
        auto* Box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // Once the answers are used up, further boxes stay open.
        if (!Box || !Box->isVisible() || State->Next >= State->Answers.size())
            return;
        QAbstractButton* Pressed = nullptr;
        for (QAbstractButton* Button : Box->buttons()) {
            // The role decides, not the caption: a Yes button has YesRole and is not pressed.
            const QMessageBox::ButtonRole Role = Box->buttonRole(Button);
            if ((State->Answers[State->Next] && Role == QMessageBox::AcceptRole) ||
                (!State->Answers[State->Next] && Role == QMessageBox::RejectRole))
                Pressed = Button;
        }
        // Without a matching button the answer is not used up, and the next tick tries again.
        if (!Pressed)
            return;
        // Text and count are taken before the click, which runs the box's slots at once and may
        // close it.
        State->Texts.push_back(Box->text().toStdString());
        ++State->Next;
        Pressed->click();
    });
    State->Timer.start(10);
}

TMessageAnswers::~TMessageAnswers()
{
    delete FState;
}

const std::vector<std::string>& TMessageAnswers::Texts() const
{
    return FState->Texts;
}

size_t TMessageAnswers::Answered() const
{
    return FState->Next;
}

struct TModalAnswers::TState
{
    std::function<bool(QWidget*)> Handler;
    // Becomes null when the dialog is destroyed, so a new dialog at the same address is not taken
    // for the old one.
    QPointer<QWidget> Last;
    size_t Handled = 0;
    QTimer Timer;
};

TModalAnswers::TModalAnswers(std::function<bool(QWidget* ADialog)> AHandler) : FState(new TState)
{
    FState->Handler = std::move(AHandler);
    TState* State = FState;
    QObject::connect(&State->Timer, &QTimer::timeout, [State] {
        QWidget* Dialog = QApplication::activeModalWidget();
        if (!Dialog || !Dialog->isVisible() || qobject_cast<QMessageBox*>(Dialog) || State->Last == Dialog)
            return;
        // Set first: a handler that opens a message box runs the event loop again.
        State->Last = Dialog;
        // A dialog that the handler leaves alone is forgotten again, so it is offered at the next
        // tick and not counted.
        if (!State->Handler(Dialog)) {
            State->Last = nullptr;
            return;
        }
        ++State->Handled;
    });
    State->Timer.start(5);
}

TModalAnswers::~TModalAnswers()
{
    delete FState;
}

size_t TModalAnswers::Handled() const
{
    return FState->Handled;
}

namespace {

void SendMouse(QWidget* AWidget, QEvent::Type AType, const QPoint& APoint, Qt::MouseButton AButton,
               Qt::MouseButtons AButtons, Qt::KeyboardModifiers AModifiers)
{
    QMouseEvent Event(AType, QPointF(APoint), QPointF(AWidget->mapToGlobal(APoint)), AButton, AButtons, AModifiers);
    QApplication::sendEvent(AWidget, &Event);
}

} // namespace

void SendClick(QWidget* AWidget, const QPoint& APoint, Qt::MouseButton AButton, Qt::KeyboardModifiers AModifiers)
{
    // The last but one argument holds the buttons down after the event: the button itself on a
    // press, none on a release.
    SendMouse(AWidget, QEvent::MouseButtonPress, APoint, AButton, AButton, AModifiers);
    SendMouse(AWidget, QEvent::MouseButtonRelease, APoint, AButton, Qt::NoButton, AModifiers);
}

void SendDoubleClick(QWidget* AWidget, const QPoint& APoint)
{
    SendClick(AWidget, APoint);
    SendMouse(AWidget, QEvent::MouseButtonDblClick, APoint, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    SendMouse(AWidget, QEvent::MouseButtonRelease, APoint, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
}

void SendMouseMove(QWidget* AWidget, const QPoint& APoint)
{
    // With no button held, QApplication passes a move only to a widget that has mouse tracking
    // switched on.
    SendMouse(AWidget, QEvent::MouseMove, APoint, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
}
