// "Where Are My Files": a modal guide for the user who cannot find the lost files, with up to five
// ways to look further, each a large item with a picture, a numbered header, an explanation and a
// link-like button. It only returns the way chosen; the main window acts on it.
#pragma once

#include <QDialog>
#include <QPixmap>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QCheckBox;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

enum TWhereType : uint8_t
{
    wtFolders,
    wtLostAndFound,
    wtFullAnalyse,
    wtDeepAnalyse,
    wtFindFile
};

// One way to look: the picture of its kind at the left; the header, the text and the button to its
// right. The button (none when its text is empty) and the item itself are clicked alike.
class TWhereItem : public QWidget
{
    Q_OBJECT

public:
    static constexpr int32_t cMinimumHeight = 126;
    static constexpr int32_t cTextLeft = 196;
    static constexpr QRgb cButtonColor = 0xFF5092D9;

    explicit TWhereItem(QWidget* AOwner = nullptr);

    TWhereType WhereType = wtFolders;
    // The pictures, one per kind, and the one shown.
    const std::vector<QPixmap>* Images = nullptr;
    int32_t ImageIndex = -1;
    std::string Header;
    std::string Text;
    std::string Button;

    // The bound parts: the picture, the header, the text, the button and the layout around it.
    QLabel* glyphstyle = nullptr;
    QLabel* header = nullptr;
    QLabel* text = nullptr;
    QLabel* button = nullptr;
    QWidget* button_layout = nullptr;

    // Puts the properties into the parts and lays them out for the item's width.
    void ApplyStyle();
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int AWidth) const override;
    QSize sizeHint() const override;

    std::function<void(TWhereItem* Sender)> OnClick;

protected:
    void resizeEvent(QResizeEvent* AEvent) override;
    void mouseReleaseEvent(QMouseEvent* AEvent) override;
    bool eventFilter(QObject* AWatched, QEvent* AEvent) override;

private:
    // Places the parts for a width; the height the item needs then.
    int Arrange(int AWidth, bool AMove) const;
};

class TfWhere : public QDialog
{
    Q_OBJECT

public:
    static constexpr int32_t cClientWidth = 480;
    static constexpr int32_t cClientHeight = 600;
    static constexpr int32_t cPictureHeight = 150;
    static constexpr int32_t cButtonsHeight = 46;
    static constexpr int32_t cItemGap = 32;
    static constexpr QRgb cHeaderColor = 0xFF1E3287;
    static constexpr QRgb cLineColor = 0xFFC3CAD5;

    TfWhere(QWidget* AOwner, bool LostAndFound, bool FullAnalyse, bool DeepAnalyse, bool FindFile);
    ~TfWhere() override;

    QWidget* pnMain = nullptr;
    QLabel* imgMain = nullptr;
    QLabel* lblHeader = nullptr;
    QScrollArea* sbMain = nullptr;
    QWidget* laButtons = nullptr;
    QWidget* lnButtons = nullptr;
    QCheckBox* cbDontShow = nullptr;
    QPushButton* btnOk = nullptr;
    // One picture per kind, in the kinds' order.
    std::vector<QPixmap> ilMain;

    TWhereType WhereAction() const { return FWhereAction; }
    const std::vector<TWhereItem*>& Items() const { return FItems; }
    void ChangeLanguage();
    // The way of the item is chosen and the dialog closes.
    void ItemClick(TWhereItem* Sender);
    // The Where bar follows the box at once.
    void cbDontShowChange();

private:
    void AddItem(TWhereType AKind);
    void ClearItems();

    TWhereType FWhereAction = wtFolders;
    std::vector<TWhereItem*> FItems;
    QVBoxLayout* FItemsLayout = nullptr;
};

// Shows the guide with the ways asked for (the folders always) and returns the way chosen;
// wtFolders at once while it is open already, and after an error.
TWhereType ShowWhere(bool LostAndFound, bool FullAnalyse, bool DeepAnalyse, bool FindFile);
bool IsWhereShowing();
