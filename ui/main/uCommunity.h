// The community form: the program's picture, one button for each social network on which the
// maker has a page, and a short invitation.
#pragma once

#include <QDialog>

#include <functional>
#include <string>
#include <vector>

class QLabel;
class QPushButton;
class QToolButton;

class TfCommunity : public QDialog
{
    Q_OBJECT

public:
    static constexpr int32_t cClientWidth = 372;
    static constexpr int32_t cClientHeight = 416;
    static constexpr int32_t cPictureHeight = 220;
    static constexpr int32_t cSocialTopMargin = 16;
    static constexpr int32_t cSocialHeight = 70;
    static constexpr int32_t cButtonWidth = 63;
    static constexpr int32_t cButtonGap = 16;
    static constexpr int32_t cButtonsHeight = 46;
    // The kinds of link, in this order: Facebook, LinkedIn, Twitter, YouTube.
    static constexpr int32_t cKindCount = 4;

    explicit TfCommunity(QWidget* AOwner = nullptr);
    ~TfCommunity() override;

    QWidget* pnMain;
    QLabel* imgMain;
    QWidget* laSocialButtons;
    QLabel* lblInfo;
    QWidget* laButtons;
    QPushButton* btnOk;
    // The social buttons, in the order they were made.
    std::vector<QToolButton*> FButtons;

    // Makes one button for each kind with an address, centred in laSocialButtons.
    void AddButtons();
    void ChangeLanguage();
    // The picture of a kind (63 by 64).
    static QPixmap SocialPicture(int32_t AKind);
    // Opens a link; OpenURL unless replaced.
    std::function<void(const std::string& AURL)> OnOpenURL;

protected:
    void resizeEvent(QResizeEvent* AEvent) override;

private:
    void ArrangeButtons();
};

// Shows the community form modally; nothing while it is open already.
// AOnOpenURL (when given) opens its links in place of OpenURL.
void ShowCommunity(std::function<void(const std::string& AURL)> AOnOpenURL = {});
