// Support of the tests of the user interface: a fixture that starts each test from clean engine
// globals with the interface's hooks installed and no service bound, waiting for a condition while
// events flow, and answering the message dialogs that a test's code opens.
#pragma once

#include "TestSupport.h"

#include <QPoint>
#include <QString>

#include <functional>
#include <string>
#include <vector>

class QWidget;

class TUiTest : public TEngineTest
{
protected:
    void SetUp() override;
    void TearDown() override;
};

// How long a test waits for what must come on a busy machine (other builds, tests in parallel); only
// a fault uses it up. (On two cores shared with the whole suite, 20 s was once not enough.)
constexpr int cUiPatience = 60000;

// Processes events until the condition holds or the time is over; the condition's last answer.
bool WaitUntil(const std::function<bool()>& ACondition, int ATimeoutMs = cUiPatience);

// Answers the message dialogs that open from now on, one answer each, in order: True presses OK,
// False presses Cancel. The texts of the dialogs answered are collected.
class TMessageAnswers
{
public:
    explicit TMessageAnswers(std::vector<bool> AAnswers);
    ~TMessageAnswers();
    TMessageAnswers(const TMessageAnswers&) = delete;
    TMessageAnswers& operator=(const TMessageAnswers&) = delete;
    const std::vector<std::string>& Texts() const;
    size_t Answered() const;

private:
    struct TState;
    TState* FState;
};

// Hands every modal dialog (other than a message box) that opens from now on to the handler, once
// per showing, as a user would answer it: the handler presses the dialog's buttons and answers
// True, or False for a dialog it leaves alone (a wizard that is open the whole time).
class TModalAnswers
{
public:
    explicit TModalAnswers(std::function<bool(QWidget* ADialog)> AHandler);
    ~TModalAnswers();
    TModalAnswers(const TModalAnswers&) = delete;
    TModalAnswers& operator=(const TModalAnswers&) = delete;
    size_t Handled() const;

private:
    struct TState;
    TState* FState;
};

// Sends a real press and release (and, for a double click, the second press as a double-click
// event and its release) to the widget, as a user's mouse would.
void SendClick(QWidget* AWidget, const QPoint& APoint, Qt::MouseButton AButton = Qt::LeftButton,
               Qt::KeyboardModifiers AModifiers = Qt::NoModifier);
void SendDoubleClick(QWidget* AWidget, const QPoint& APoint);
void SendMouseMove(QWidget* AWidget, const QPoint& APoint);
