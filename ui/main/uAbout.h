// The About box: the program's picture, its version, the maker, and links to the maker's web site
// and support page.
#pragma once

#include <QDialog>

#include <functional>
#include <string>

class QLabel;
class QPushButton;
class QVBoxLayout;

class TfAbout : public QDialog
{
    Q_OBJECT

public:
    static constexpr int32_t cClientWidth = 372;
    static constexpr int32_t cButtonsHeight = 46;
    static constexpr int32_t cSideMargin = 12;
    static constexpr QRgb cMakerColor = 0xFF6D6D6D;
    static constexpr QRgb cLinkColor = 0xFF5092D9;

    explicit TfAbout(QWidget* AOwner = nullptr);
    ~TfAbout() override;

    QWidget* pnMain;
    QLabel* imgMain;
    QLabel* lblVersion;
    QWidget* pnLine2;
    QLabel* lblMaker;
    QWidget* laWeb;
    QLabel* lblWeb;
    QWidget* laSupport;
    QLabel* lblSupport;
    QWidget* laButtons;
    QWidget* lnButtons;
    QPushButton* btnOk;

    void ChangeLanguage();
    // Opens a link; OpenURL unless replaced.
    std::function<void(const std::string& AURL)> OnOpenURL;

protected:
    bool eventFilter(QObject* AObject, QEvent* AEvent) override;

private:
    void FitHeight();
    QVBoxLayout* FTexts;
};

// Shows the About box modally; nothing while it is open already.
// AOnOpenURL (when given) opens its links in place of OpenURL.
void ShowAbout(std::function<void(const std::string& AURL)> AOnOpenURL = {});
bool IsAboutShowing();
