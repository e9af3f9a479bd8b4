// The common frame of the wizards: the white top panel with heading, comment and logo, the stacked
// pages and the button row, with the actions wired to the buttons. A wizard is a TWizardFrame.
#pragma once

#include <cstdint>

class QAction;
class QDialog;
class QLabel;
class QPushButton;
class QStackedWidget;
class QWidget;

struct TWizardFrame
{
    QLabel* imgLogo = nullptr;
    QLabel* lblHeading = nullptr;
    QLabel* lblComments = nullptr;
    QStackedWidget* tcMain = nullptr;
    QPushButton* btnHelp = nullptr;
    QPushButton* btnBack = nullptr;
    QPushButton* btnNext = nullptr;
    QPushButton* btnCancel = nullptr;
    QAction* actHelp = nullptr;
    QAction* actBack = nullptr;
    QAction* actNext = nullptr;
    QAction* actCancel = nullptr;

    // Puts the page's frame on the page of that index (once), and shows it.
    void PlaceFrame(QWidget* AFrame, int32_t AIndex) const;
};

TWizardFrame BuildWizardFrame(QDialog* AForm, int32_t APageCount);
// Copies an action's caption, enabled state and visibility to its button.
void SyncButton(QPushButton* AButton, const QAction* AAction);
// Describes the wizard's buttons, for screen readers, by the page they act on (its heading).
void DescribeWizardButtons(QDialog* AForm);
