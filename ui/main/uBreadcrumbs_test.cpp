// The path bar offscreen: fitting a path into the row, the elements and their drop-downs, search
// mode, the go-to step, the history of the edit box and its keys, and a press outside it.
#include "uBreadcrumbs.h"

#include "UiTestSupport.h"
#include "e_uFiles.h"
#include "uPopupMenu.h"
#include "uTreeView.h"

#include <QApplication>
#include <QKeySequence>
#include <QLineEdit>
#include <QListWidget>
#include <QPropertyAnimation>
#include <QTest>
#include <QTextDocument>
#include <QTimer>

#include <memory>
#include <numeric>

namespace {

TEST(BreadcrumbsFitTest, APathFitsOverflowsOrIsCut)
{
    struct
    {
        const char* Name;
        double Width;
        std::vector<double> Widths;
        bool Arrow;
        std::vector<int32_t> Fitted;
        std::vector<double> FittedWidths;
        int32_t Hidden;
    } const Cases[] = {
        {"fits", 500, {60, 70, 80}, true, {0, 1, 2}, {60, 70, 80}, -1},
        {"fits without the arrow", 200, {80, 90}, false, {0, 1}, {80, 90}, -1},
        {"overflow behind an ellipsis", 300, {100, 100, 100, 100}, true, {2, 3}, {100, 100}, 1},
        {"the current node cut to a multiple of 40", 200, {50, 250}, true, {1}, {120}, 0},
        {"too little room to cut it", 150, {50, 250}, true, {}, {}, 1},
        {"a capped element widened in full", 800, {50, 400}, false, {0, 1}, {50, 400}, -1},
        {"a capped element widened to a multiple of 40", 500, {100, 600}, false, {0, 1}, {100, 360}, -1},
        {"the arrow's room is kept", 200, {80, 90}, true, {1}, {90}, 0},
        {"empty", 300, {}, true, {}, {}, -1},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const TBreadcrumbsFit Fit = FitBreadcrumbs(Case.Width, Case.Widths, Case.Arrow);
        EXPECT_EQ(Fit.Fitted, Case.Fitted);
        EXPECT_EQ(Fit.Widths, Case.FittedWidths);
        EXPECT_EQ(Fit.Hidden, Case.Hidden);
        // What is shown always fits the row.
        const double Used = std::accumulate(Fit.Widths.begin(), Fit.Widths.end(), 0.0) +
                            (Fit.Hidden >= 0 ? cBreadcrumbsEllipsisWidth : 0) +
                            (Case.Arrow ? cBreadcrumbsArrowWidth : 0);
        EXPECT_LE(Used, Case.Width - cBreadcrumbsPadding);
    }
    EXPECT_EQ(BreadcrumbsButtonWidth(bbtArrow, 99), 24);
    EXPECT_EQ(BreadcrumbsButtonWidth(bbtEllipsis, 99), 31);
    EXPECT_EQ(BreadcrumbsButtonWidth(bbtTextArrow, 50), 90);
    EXPECT_EQ(BreadcrumbsButtonWidth(bbtText, 50), 66);
}

class BreadcrumbsTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        Tree = std::make_unique<TTreeView>();
        Computer = Add(nullptr, "Computer", -4);
        Spacer = Add(nullptr, "", -1);
        Mounted = Add(nullptr, "Mounted", -7);
        Disk = Add(Computer, "disk", 0);
        Docs = Add(Disk, "Docs", 1);
        Deep = Add(Docs, "deep", 2);
        Add(Disk, "Other", 3);
        Bar = std::make_unique<TBreadcrumbs>();
        Bar->resize(800, 30);
        Bar->OnGoToItem = [this](TTreeViewItem* AItem) { Went.push_back(AItem); };
        Bar->OnGoToPath = [this](const std::string& APath) { Paths.push_back(APath); };
        Bar->show();
        QCoreApplication::processEvents();
    }
    void TearDown() override
    {
        Bar.reset();
        Tree.reset();
        TUiTest::TearDown();
    }
    TTreeViewItem* Add(TTreeViewItem* AParent, const char* AText, int64_t ATag)
    {
        TTreeViewItem* Item = Tree->AddItem(AParent, QString::fromUtf8(AText));
        Item->SetTag(ATag);
        return Item;
    }
    // The row as text: a for the arrow, ... for the ellipsis, a name per element, > after a name
    // whose element has an arrow half.
    std::string Row() const
    {
        std::string Result;
        for (TBreadcrumbsButton* Button : Bar->Row()->Buttons()) {
            if (!Result.empty())
                Result += " ";
            switch (Button->Type()) {
            case bbtArrow:
                Result += "a";
                break;
            case bbtEllipsis:
                Result += "...";
                break;
            case bbtTextArrow:
                Result += Button->Text().toStdString() + ">";
                break;
            case bbtText:
                Result += Button->Text().toStdString();
                break;
            }
        }
        return Result;
    }
    static std::vector<std::string> Texts(const TTreeViewItems& AItems)
    {
        std::vector<std::string> Result;
        for (TTreeViewItem* Item : AItems)
            Result.push_back(Item->Text().toStdString());
        return Result;
    }
    TBreadcrumbsButton* Button(size_t AIndex) const { return Bar->Row()->Buttons().at(AIndex); }

    std::unique_ptr<TTreeView> Tree;
    std::unique_ptr<TBreadcrumbs> Bar;
    TTreeViewItem* Computer;
    TTreeViewItem* Spacer;
    TTreeViewItem* Mounted;
    TTreeViewItem* Disk;
    TTreeViewItem* Docs;
    TTreeViewItem* Deep;
    std::vector<TTreeViewItem*> Went;
    std::vector<std::string> Paths;
};

TEST_F(BreadcrumbsTest, TheRowShowsThePathWithItsDropDownsAndNeverASpacer)
{
    EXPECT_FALSE(Bar->isEnabled()) << "disabled until the first path";
    Bar->SetPath(Docs);
    EXPECT_TRUE(Bar->isEnabled());
    EXPECT_EQ(Row(), "a Computer> disk> Docs>");
    EXPECT_EQ(Bar->Row()->ImageName(), "image_linux");
    // The arrow lists the top level without the spacer; an element lists its children.
    ASSERT_TRUE(Button(0)->FillPopup());
    EXPECT_EQ(Texts(Button(0)->PopupItems()), (std::vector<std::string>{"Computer", "Mounted"}));
    ASSERT_TRUE(Button(2)->FillPopup());
    EXPECT_EQ(Texts(Button(2)->PopupItems()), (std::vector<std::string>{"Docs", "Other"}));
    // A node whose children are not read has no arrow half.
    Add(Deep, "", cNodePlaceholder);
    Bar->SetPath(Deep);
    EXPECT_EQ(Row(), "a Computer> disk> Docs> deep");
    // A choice from a drop-down goes to its node once.
    ASSERT_TRUE(Button(2)->FillPopup());
    ASSERT_EQ(Button(2)->PopupMenu()->actions().size(), 2);
    Button(2)->PopupMenu()->actions().at(1)->trigger();
    ASSERT_EQ(Went.size(), 1u);
    EXPECT_EQ(Went[0]->Text(), "Other");
    EXPECT_EQ(Row(), "a Computer> disk> Other") << "the chosen node is shown after";
    Bar->SetPath(Deep);
    // Too narrow: the leading items go behind the ellipsis, whose menu lists them nearest first.
    Bar->resize(24 + 16 + 24 + 31 + 130, 30);
    QCoreApplication::processEvents();
    const std::string Narrow = Row();
    ASSERT_EQ(Narrow.rfind("a ... ", 0), 0u) << Narrow;
    EXPECT_EQ(Narrow.substr(Narrow.size() - 4), "deep");
    ASSERT_TRUE(Button(1)->FillPopup());
    const std::vector<std::string> Hidden = Texts(Button(1)->PopupItems());
    ASSERT_FALSE(Hidden.empty());
    EXPECT_EQ(Hidden.back(), "Computer");
    EXPECT_NE(Hidden.front(), "Computer");
    // The arrow stays the first node ever shown.
    EXPECT_EQ(Button(0)->Item(), Docs);
}

TEST_F(BreadcrumbsTest, AShortenedCurrentNodeShowsItsTextAsHint)
{
    TTreeViewItem* Long = Add(Deep, "a folder with a name much too long to be shown in full in this bar", 9);
    Bar->resize(300, 30);
    Bar->SetPath(Long);
    TBreadcrumbsButton* Last = Bar->Row()->Buttons().back();
    EXPECT_EQ(Last->Item(), Long);
    EXPECT_EQ(static_cast<int>(Last->width()) % 40, 0);
    EXPECT_TRUE(Last->toolTip().contains("much too long"));
}

// Names come from the disk: a hint shows one as written, never as markup, and a menu entry shows
// its "&" instead of taking it for a shortcut letter.
TEST_F(BreadcrumbsTest, NamesFromTheDiskShowAsWrittenInHintsAndMenus)
{
    const QString Name = QString::fromUtf8("<b>x</b> & y, a name much too long to be shown in full in this bar");
    TTreeViewItem* Tricky = Add(Deep, Name.toUtf8().constData(), 9);
    TTreeViewItem* Leaf = Add(Tricky, "last", 10);
    Add(nullptr, "<i>net</i> & share", 11);
    Bar->resize(300, 30);
    Bar->SetPath(Tricky);
    TBreadcrumbsButton* Last = Bar->Row()->Buttons().back();
    ASSERT_EQ(Last->Item(), Tricky);
    EXPECT_EQ(Last->Text(), Name) << "the element paints the name itself";
    const QString Hint = Last->toolTip();
    ASSERT_TRUE(Qt::mightBeRichText(Hint)) << Hint.toStdString();
    QTextDocument Shown;
    Shown.setHtml(Hint);
    EXPECT_EQ(Shown.toPlainText().toStdString(), Name.toStdString()) << Hint.toStdString();

    // Every drop-down of the row: the ellipsis (the hidden name first), the arrow (the top level)
    // and the children of an element.
    auto CheckMenus = [&](const char* AStep, int32_t AWanted) {
        SCOPED_TRACE(AStep);
        int32_t Ampersands = 0;
        for (TBreadcrumbsButton* Element : Bar->Row()->Buttons()) {
            if (!Element->FillPopup())
                continue;
            const QList<QAction*> Entries = Element->PopupMenu()->actions();
            ASSERT_EQ(static_cast<size_t>(Entries.size()), Element->PopupItems().size());
            for (qsizetype I = 0; I < Entries.size(); ++I) {
                const QString Text = Entries[I]->text();
                const QString Original = Element->PopupItems()[static_cast<size_t>(I)]->Text();
                SCOPED_TRACE(Original.toStdString());
                EXPECT_TRUE(QKeySequence::mnemonic(Text).isEmpty()) << Text.toStdString();
                EXPECT_EQ(QString(Text).replace(QLatin1String("&&"), QLatin1String("&")), Original);
                Ampersands += Original.contains(QLatin1Char('&')) ? 1 : 0;
            }
        }
        EXPECT_EQ(Ampersands, AWanted);
    };
    Bar->SetPath(Leaf);
    ASSERT_EQ(Row(), "a ... last");
    ASSERT_EQ(Button(1)->Item(), Tricky);
    CheckMenus("narrow", 2);
    Bar->resize(1400, 30);
    Bar->SetPath(Leaf);
    ASSERT_EQ(Bar->Row()->Buttons().size(), 7u) << Row();
    CheckMenus("wide", 2);
}

// With room in the row every element shows its whole text: its width leaves the text's full
// advance, fractions of a pixel included, between its paddings (and its arrow half).
TEST_F(BreadcrumbsTest, WithRoomEveryElementShowsItsWholeText)
{
    TTreeViewItem* Node = nullptr;
    int64_t Tag = 20;
    for (const char* Text : {"Mounted Images", "lab:journey, Volume 0 (journey)", "RAID Volumes", "DISKFAT",
                             "Unallocated Space 1", "photos"})
        Node = Add(Node, Text, Node ? Tag++ : -8);
    Bar->resize(1200, 30);
    Bar->SetPath(Node);
    ASSERT_EQ(Row(), "a Mounted Images> lab:journey, Volume 0 (journey)> RAID Volumes> DISKFAT> Unallocated Space 1> "
                     "photos");
    for (TBreadcrumbsButton* Element : Bar->Row()->Buttons()) {
        if (Element->Type() != bbtText && Element->Type() != bbtTextArrow)
            continue;
        SCOPED_TRACE(Element->Text().toStdString());
        const double Room =
            Element->width() - cBreadcrumbsPadding - (Element->Type() == bbtTextArrow ? cBreadcrumbsArrowWidth : 0);
        EXPECT_LE(QFontMetricsF(Element->font()).horizontalAdvance(Element->Text()), Room);
        EXPECT_TRUE(Element->toolTip().isEmpty());
    }
}

TEST_F(BreadcrumbsTest, GoingToANodeRaisesTheEventOnceThenShowsIt)
{
    Bar->SetPath(Deep);
    // The owner's navigation shows other nodes meanwhile; the bar shows the chosen one after.
    Bar->OnGoToItem = [this](TTreeViewItem* AItem) {
        Went.push_back(AItem);
        Bar->SetPath(Mounted);
        Bar->SetSearchPath("nothing");
    };
    Button(2)->Click();
    ASSERT_EQ(Went.size(), 1u);
    EXPECT_EQ(Went[0], Disk);
    EXPECT_EQ(Row(), "a Computer> disk>");
    EXPECT_EQ(Bar->EditBox()->HistoryItems().front().Item, Disk);
}

TEST_F(BreadcrumbsTest, SearchModeMakesTheLastElementInert)
{
    Bar->SetPath(Docs);
    Bar->SetSearchPath("Files named *.jpg");
    EXPECT_EQ(Bar->Row()->ImageName(), "image_search");
    ASSERT_EQ(Row(), "a Files named *.jpg");
    TBreadcrumbsButton* Search = Button(1);
    EXPECT_TRUE(Search->IsInert());
    Search->Click();
    EXPECT_FALSE(Search->FillPopup());
    QTest::mouseClick(Search, Qt::LeftButton);
    EXPECT_TRUE(Went.empty());
    // The arrow still works; the history is not changed by a search.
    EXPECT_TRUE(Button(0)->FillPopup());
    ASSERT_EQ(Bar->EditBox()->HistoryItems().size(), 1u);
    EXPECT_EQ(Bar->EditBox()->Edit()->text(), "Files named *.jpg");
    // Keyboard activation of the search text does nothing either.
    Bar->Row()->setFocus();
    QTest::keyClick(Bar->Row(), Qt::Key_Right);
    QTest::keyClick(Bar->Row(), Qt::Key_Return);
    EXPECT_TRUE(Went.empty());
}

TEST_F(BreadcrumbsTest, TheHistoryKeepsThe32NewestNodesOnceEach)
{
    std::vector<TTreeViewItem*> Nodes;
    for (int32_t I = 0; I < 40; ++I)
        Nodes.push_back(Add(Mounted, ("n" + std::to_string(I)).c_str(), 100 + I));
    for (TTreeViewItem* Node : Nodes)
        Bar->SetPath(Node);
    Bar->SetPath(Nodes[20]);
    const auto& History = Bar->EditBox()->HistoryItems();
    ASSERT_EQ(History.size(), 32u);
    EXPECT_EQ(History[0].Item, Nodes[20]);
    EXPECT_EQ(History[1].Item, Nodes[39]);
    EXPECT_EQ(History[31].Item, Nodes[8]);
    for (size_t I = 0; I < History.size(); ++I)
        for (size_t J = I + 1; J < History.size(); ++J)
            EXPECT_NE(History[I].Item, History[J].Item);
    EXPECT_EQ(Bar->EditBox()->ListBox()->count(), 32);
    // A node going away leaves the history and the row.
    Bar->DeleteItem(Nodes[20]);
    EXPECT_EQ(History[0].Item, Nodes[39]);
    EXPECT_TRUE(Bar->Row()->Buttons().empty());
}

// A node going away leaves the history's drop-down at once: no entry shows it, and each entry
// left goes to the node it shows.
TEST_F(BreadcrumbsTest, ANodeGoingAwayLeavesTheDropDownAtOnce)
{
    Bar->SetPath(Disk);
    Bar->SetPath(Docs);
    Bar->SetPath(Deep);
    TBreadcrumbsEdit* EditBox = Bar->EditBox();
    QListWidget* List = EditBox->ListBox();
    ASSERT_EQ(List->count(), 3);
    const QString DocsText = List->item(1)->text();
    Bar->DeleteItem(Docs);
    ASSERT_EQ(EditBox->HistoryItems().size(), 2u);
    ASSERT_EQ(List->count(), 2);
    for (int32_t Row = 0; Row < List->count(); ++Row) {
        SCOPED_TRACE(Row);
        EXPECT_NE(List->item(Row)->text(), DocsText);
        const TBreadcrumbsEdit::THistoryItem Entry = EditBox->HistoryItems()[static_cast<size_t>(Row)];
        EXPECT_EQ(List->item(Row)->text().toStdString(), Entry.Path);
        // Going there moves the node to the front: the list is read again for the next row.
        Went.clear();
        List->setCurrentRow(Row);
        QTest::keyClick(List, Qt::Key_Return);
        ASSERT_EQ(Went.size(), 1u);
        EXPECT_EQ(Went[0], Entry.Item);
        Bar->SetPath(Disk);
        Bar->SetPath(Deep);
    }
}

TEST_F(BreadcrumbsTest, TheEditBoxKeysEscapeEnterAndAPressOutside)
{
    Bar->SetPath(Disk);
    Bar->SetPath(Docs);
    QApplication::setActiveWindow(Bar.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(Bar.get()));
    TBreadcrumbsEdit* EditBox = Bar->EditBox();
    QLineEdit* Edit = EditBox->Edit();
    // A press on the free part of the row opens the edit box with its drop-down.
    QTest::mouseClick(Bar->Row(), Qt::LeftButton, {}, QPoint(Bar->width() - 5, 15));
    ASSERT_TRUE(WaitUntil([&] { return Edit->hasFocus(); }));
    EXPECT_TRUE(EditBox->IsDropDownShowing());
    EXPECT_EQ(EditBox->Animation()->duration(), 150);
    EXPECT_EQ(EditBox->TimerDropDown()->interval(), 10);
    EXPECT_TRUE(EditBox->TimerDropDown()->isSingleShot());
    const QString Shown = Edit->text();
    EXPECT_EQ(Shown.toStdString(), GetTreeItemPath(Docs, false).empty() ? "Docs" : GetTreeItemPath(Docs, false));

    // Escape returns to the row without going anywhere.
    Edit->setFocus();
    QTest::keyClick(Edit, Qt::Key_Escape);
    ASSERT_TRUE(WaitUntil([&] { return Bar->Row()->hasFocus(); }));
    EXPECT_TRUE(Went.empty());
    EXPECT_TRUE(Paths.empty());

    // Enter goes to whatever was typed.
    Bar->Row()->OnEditClick();
    ASSERT_TRUE(WaitUntil([&] { return Edit->hasFocus(); }));
    Edit->setText("disk/<b>typed</b>");
    QTest::keyClick(Edit, Qt::Key_Return);
    ASSERT_EQ(Paths.size(), 1u);
    EXPECT_EQ(Paths[0], "disk/<b>typed</b>");
    EXPECT_TRUE(Went.empty());

    // A press outside the open drop-down closes it and brings the path back.
    Bar->Row()->setFocus();
    ASSERT_TRUE(WaitUntil([&] { return Bar->Row()->hasFocus(); }));
    Bar->Row()->OnEditClick();
    ASSERT_TRUE(WaitUntil([&] { return EditBox->IsDropDownShowing(); }));
    Edit->setText("half typed");
    EditBox->AppMouseDown(0, Bar->mapToGlobal(QPoint(Bar->width() + 50, 200)));
    EXPECT_FALSE(EditBox->IsDropDownShowing());
    EXPECT_EQ(Edit->text(), Shown);
}

// Up and Down walk the edit box, its selection and its history one step per key. The steps are
// told apart by what each leaves: the caret, the selection, the list's entry and the text shown.
TEST_F(BreadcrumbsTest, UpAndDownMoveTheCaretThenClearTheSelectionThenEnterTheHistory)
{
    Bar->SetPath(Disk);
    Bar->SetPath(Docs);
    Bar->SetPath(Deep);
    QApplication::setActiveWindow(Bar.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(Bar.get()));
    TBreadcrumbsEdit* EditBox = Bar->EditBox();
    QLineEdit* Edit = EditBox->Edit();
    QListWidget* List = EditBox->ListBox();
    Bar->Row()->OnEditClick();
    ASSERT_TRUE(WaitUntil([&] { return Edit->hasFocus() && EditBox->IsDropDownShowing(); }));
    // Getting the focus selects the whole text, the caret at its end.
    ASSERT_TRUE(WaitUntil([&] { return Edit->selectedText() == Edit->text(); }));
    const QString Shown = Edit->text();
    const int32_t Length = static_cast<int32_t>(Shown.size());
    ASSERT_GT(Length, 2);
    ASSERT_EQ(List->count(), 3);
    ASSERT_EQ(Edit->cursorPosition(), Length);
    // The state after each key: caret, selected text, current entry of the list, text shown.
    struct TState
    {
        int32_t Caret;
        QString Selected;
        int32_t Row;
        QString Text;
    };
    auto Now = [&] { return TState{Edit->cursorPosition(), Edit->selectedText(), List->currentRow(), Edit->text()}; };
    auto Expect = [&](const char* AStep, const TState& AWant) {
        SCOPED_TRACE(AStep);
        const TState Got = Now();
        EXPECT_EQ(Got.Caret, AWant.Caret);
        EXPECT_EQ(Got.Selected.toStdString(), AWant.Selected.toStdString());
        EXPECT_EQ(Got.Row, AWant.Row);
        EXPECT_EQ(Got.Text.toStdString(), AWant.Text.toStdString());
    };
    const QString Oldest = List->item(2)->text();
    const QString Newest = List->item(0)->text();
    ASSERT_EQ(Newest, Shown);
    ASSERT_NE(Oldest, Shown);

    QTest::keyClick(Edit, Qt::Key_Up);
    Expect("Up: the caret goes to the start, the selection stays", {0, Shown, -1, Shown});
    QTest::keyClick(Edit, Qt::Key_Up);
    Expect("Up: the selection goes", {0, {}, -1, Shown});
    QTest::keyClick(Edit, Qt::Key_Up);
    EXPECT_EQ(List->currentRow(), 2) << "Up enters the history at its last entry";
    EXPECT_EQ(Edit->text(), Oldest);
    // Up walks the list to its first entry; Up there hands back to the edit, caret at the start.
    QTest::keyClick(List, Qt::Key_Up);
    QTest::keyClick(List, Qt::Key_Up);
    ASSERT_EQ(List->currentRow(), 0);
    QTest::keyClick(List, Qt::Key_Up);
    Expect("Up on the first entry", {0, {}, -1, Shown});
    EXPECT_TRUE(List->selectedItems().isEmpty());
    EXPECT_TRUE(EditBox->IsDropDownShowing());

    // A selection that starts inside the text goes to the start with the caret too.
    Edit->setSelection(1, 2);
    ASSERT_EQ(Edit->cursorPosition(), 3);
    QTest::keyClick(Edit, Qt::Key_Up);
    Expect("Up from inside", {0, Shown.left(3), -1, Shown});

    // Down: the caret to the end, then the history at its first entry.
    Edit->setCursorPosition(1);
    QTest::keyClick(Edit, Qt::Key_Down);
    Expect("Down: the caret goes to the end", {Length, {}, -1, Shown});
    QTest::keyClick(Edit, Qt::Key_Down);
    EXPECT_EQ(List->currentRow(), 0) << "Down enters the history at its first entry";
    EXPECT_EQ(Edit->text(), Newest);
    QTest::keyClick(List, Qt::Key_Down);
    QTest::keyClick(List, Qt::Key_Down);
    ASSERT_EQ(List->currentRow(), 2);
    EXPECT_EQ(Edit->text(), Oldest);
    QTest::keyClick(List, Qt::Key_Down);
    Expect("Down on the last entry", {Length, {}, -1, Shown});
    // With the caret at the end a selection does not hold Down back.
    Edit->selectAll();
    QTest::keyClick(Edit, Qt::Key_Down);
    EXPECT_EQ(List->currentRow(), 0);
    EXPECT_TRUE(Went.empty());
    EXPECT_TRUE(Paths.empty());
}

TEST_F(BreadcrumbsTest, TheRowMovesItsFocusWithTheArrowKeys)
{
    Bar->SetPath(Docs);
    QApplication::setActiveWindow(Bar.get());
    Bar->Row()->setFocus();
    ASSERT_TRUE(WaitUntil([&] { return Bar->Row()->hasFocus(); }));
    EXPECT_EQ(Bar->Row()->FocusedButton(), 0);
    QTest::keyClick(Bar->Row(), Qt::Key_Left);
    EXPECT_EQ(Bar->Row()->FocusedButton(), 0);
    for (int32_t I = 0; I < 6; ++I)
        QTest::keyClick(Bar->Row(), Qt::Key_Right);
    EXPECT_EQ(Bar->Row()->FocusedButton(), 3);
    EXPECT_TRUE(Button(3)->IsFocused());
    EXPECT_FALSE(Button(2)->IsFocused());
    QTest::keyClick(Bar->Row(), Qt::Key_Left);
    QTest::keyClick(Bar->Row(), Qt::Key_Return);
    ASSERT_EQ(Went.size(), 1u);
    EXPECT_EQ(Went[0], Disk);
}

} // namespace
