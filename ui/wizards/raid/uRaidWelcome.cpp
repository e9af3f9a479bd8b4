/*
 * Two pages are built here in code rather than from a form file. The first shows a picture with a
 * checkbox that mirrors a global setting; the second offers four methods as radio buttons, which
 * are themselves the stored choice that RaidAnalyseType reads back. PrepareInfo brings either page
 * up to date, and on the second it fills the list from the global Drives. Choosing a row there
 * fills the tree beside it with that RAID's details. Rows keep a drive number, not a pointer, so
 * each use looks the drive up again and checks the number first.
 */
#include "uRaidWelcome.h"

#include "e_uDrives.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "e_uRaid.h"
#include "uFunctions.h"
#include "uInterfaceFunc.h"
#include "uListBox.h"
#include "uRaidPageTools.h"
#include "uResources.h"
#include "uSplitter.h"
#include "uSystemIcons.h"
#include "uTreeView.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QRadioButton>
#include <QVBoxLayout>

namespace {

constexpr QRgb cBorderColor = 0xFFC3CAD5;
// Item data role under which a list row keeps its drive number. FillAutodetected writes it; the
// row handler and AutodetectedRaid read it.
constexpr int cDriveRole = Qt::UserRole + 43;

} // namespace

// ---------------------------------------------------------------------------------------------
// Welcome
// ---------------------------------------------------------------------------------------------

TfrmRaidWelcome::TfrmRaidWelcome(QWidget* AOwner) : QWidget(AOwner)
{
    setObjectName(QStringLiteral("frmRaidWelcome"));
    resize(876, 540);
    auto* Root = new QVBoxLayout(this);
    Root->setContentsMargins(2, 2, 2, 0);
    imgMain = new QLabel(this);
    imgMain->setAlignment(Qt::AlignCenter);
    Root->addWidget(imgMain, 1);
    auto* Buttons = new QWidget(this);
    Buttons->setFixedHeight(28);
    auto* ButtonsLayout = new QHBoxLayout(Buttons);
    ButtonsLayout->setContentsMargins(0, 4, 0, 0);
    cbShowOnStartup = new QCheckBox(QStringLiteral("Show Master on startup"), Buttons);
    ButtonsLayout->addWidget(cbShowOnStartup);
    ButtonsLayout->addStretch(1);
    Root->addWidget(Buttons);
    // The setting changes at once; the settings file keeps it when the program ends.
    connect(cbShowOnStartup, &QCheckBox::toggled, this, Guarded([](bool AChecked) { MasterShowOnStartup = AChecked; }));
    // The layout has not run yet, so the label has only a provisional size here; resizeEvent
    // repeats the call with the real one.
    ShowPicture();
}

void TfrmRaidWelcome::PrepareInfo()
{
    cbShowOnStartup->setText(LangText(Lang::RaidWelcome, 2, "Show Master on startup"));
    cbShowOnStartup->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // If this changes the box, toggled fires and writes the same value back to
    // MasterShowOnStartup, so the setting does not change.
    cbShowOnStartup->setChecked(MasterShowOnStartup);
}

void TfrmRaidWelcome::ShowPicture()
{
    const QPixmap Picture = dmResources.GetBitmap(TdmResources::bnRaidWelcome);
    if (Picture.isNull()) {
        imgMain->clear();
        return;
    }
    // At its own size when it fits, else scaled down to fit.
    const QSize Room = imgMain->size();
    // Both sides must fit. An 800x600 picture in a 400x450 label fails on width and is scaled by
    // the smaller ratio, 0.5, to 400x300.
    if (Picture.width() <= Room.width() && Picture.height() <= Room.height())
        imgMain->setPixmap(Picture);
    else
        imgMain->setPixmap(Picture.scaled(Room, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

void TfrmRaidWelcome::resizeEvent(QResizeEvent* AEvent)
{
    QWidget::resizeEvent(AEvent);
    // The scaling starts again from the resource bitmap, not from the pixmap on the label, so
    // repeated resizing does not add up to a blurred picture.
    ShowPicture();
}

void TfrmRaidWelcome::paintEvent(QPaintEvent*)
{
    QPainter Painter(this);
    // The frame lies in the two-pixel margin that the constructor leaves around the label. On a
    // page 876 wide the label covers columns 2 to 873, and Box starts at 0 with a width of 875. As
    // drawRect draws its right line one pixel past the rectangle, the border falls on columns 0
    // and 875, the outermost ones. Smaller margins would cut it off.
    const QRect Box = imgMain->geometry().adjusted(-2, -2, 1, 1);
    Painter.fillRect(Box, Qt::white);
    Painter.setPen(QColor::fromRgba(cBorderColor));
    Painter.drawRect(Box);
}

// ---------------------------------------------------------------------------------------------
// Method
// ---------------------------------------------------------------------------------------------

TfrmRaidAnalyseType::TfrmRaidAnalyseType(QWidget* AOwner) : QWidget(AOwner)
{
    setObjectName(QStringLiteral("frmRaidAnalyseType"));
    resize(876, 540);
    auto* Root = new QVBoxLayout(this);
    Root->setContentsMargins(0, 0, 0, 0);
    rbSearchAuto = new QRadioButton(QStringLiteral("Search RAIDs fully automatically"), this);
    rbSearchVendor = new QRadioButton(QStringLiteral("Search RAIDs by manufacturer"), this);
    rbBuildManual = new QRadioButton(QStringLiteral("Build RAID manually"), this);
    rbAutodetected = new QRadioButton(QStringLiteral("Use autodetected RAIDs"), this);
    // Checked before the signals are connected: rbChange uses the list, the tree and the info
    // label, which are still null at this point. The buttons share one parent, so Qt keeps them
    // exclusive.
    rbSearchAuto->setChecked(true);
    for (QRadioButton* Button : {rbSearchAuto, rbSearchVendor, rbBuildManual, rbAutodetected}) {
        Root->addWidget(Button);
        // A change of method makes two buttons emit toggled, the one released and the one pressed.
        // Reacting to the checked one alone runs rbChange once, when the new choice is already in
        // place.
        connect(Button, &QRadioButton::toggled, this, Guarded([this](bool AChecked) {
                    if (AChecked)
                        rbChange();
                }));
    }
    laAutodetected = new QWidget(this);
    auto* Middle = new QHBoxLayout(laAutodetected);
    Middle->setContentsMargins(24, 4, 0, 4);
    auto* Splitter = new TSplitter(laAutodetected);
    Splitter->SetAlign(TSplitterAlign::Left);
    Splitter->setHandleWidth(8);
    lbAutodetected = new TListBox(Splitter);
    tvAutodetected = new TTreeView(Splitter);
    tvAutodetected->SetImages(SystemIcons);
    tvAutodetected->SetShowArrows(false);
    // Refuses to collapse a branch, because with the arrows hidden the user would have no visible
    // way to open it again.
    tvAutodetected->OnCollapsing = Guarded([](TTreeView*, TTreeViewItem*, bool& AAllow) { AAllow = false; });
    Splitter->addWidget(lbAutodetected);
    Splitter->addWidget(tvAutodetected);
    Splitter->setSizes({220, 600});
    Middle->addWidget(Splitter);
    Root->addWidget(laAutodetected, 1);
    lblInfo = new QLabel(this);
    lblInfo->setWordWrap(true);
    lblInfo->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    lblInfo->setFixedHeight(52);
    Root->addWidget(lblInfo);
    // When the list is cleared the row becomes -1 and there is no item, so -1 goes on as the drive
    // number instead of data read from a null item.
    connect(lbAutodetected, &QListWidget::currentRowChanged, this, Guarded([this](int ARow) {
                const QListWidgetItem* Item = lbAutodetected->item(ARow);
                ShowAutodetectedRaid(Item != nullptr ? Item->data(cDriveRole).toInt() : -1);
            }));
    // Hidden until PrepareInfo has found at least one RAID to list.
    rbAutodetected->hide();
    laAutodetected->hide();
    UpdateInfo();
}

TRaidAnalyseType TfrmRaidAnalyseType::RaidAnalyseType() const
{
    if (rbSearchVendor->isChecked())
        return ratSearchVendor;
    if (rbBuildManual->isChecked())
        return ratBuildManual;
    if (rbAutodetected->isChecked())
        return ratAutodetected;
    // Automatic search is the answer when none of the other three is checked, matching the default
    // branch of SetRaidAnalyseType.
    return ratSearchAuto;
}

// Checking a button that was not checked also runs rbChange through its signal, so the list, the
// tree and the hint follow without a further call.
void TfrmRaidAnalyseType::SetRaidAnalyseType(TRaidAnalyseType AValue)
{
    switch (AValue) {
    case ratSearchVendor:
        rbSearchVendor->setChecked(true);
        break;
    case ratBuildManual:
        rbBuildManual->setChecked(true);
        break;
    case ratAutodetected:
        rbAutodetected->setChecked(true);
        break;
    default:
        rbSearchAuto->setChecked(true);
        break;
    }
}

// Goes by the current row alone and does not ask whether this method is the one checked. The
// result points into Drives->List, so it must not be kept across changes to that list.
PRaidInfo TfrmRaidAnalyseType::AutodetectedRaid() const
{
    const QListWidgetItem* Item = lbAutodetected->currentItem();
    if (Item == nullptr || Drives == nullptr)
        return nullptr;
    const int32_t Drive = Item->data(cDriveRole).toInt();
    return Drives->IsWrongNumber(Drive) ? nullptr : &Drives->List[static_cast<size_t>(Drive)].RaidInfo;
}

void TfrmRaidAnalyseType::PrepareInfo()
{
    Guarded([&] {
        FillAutodetected();
        const bool Any = lbAutodetected->count() > 0;
        rbAutodetected->setVisible(Any);
        laAutodetected->setVisible(Any);
        // A found RAID makes this the selected method each time the page is prepared, even if
        // another one was checked before.
        if (Any)
            rbAutodetected->setChecked(true);
        ChangeLanguage();
        // Called directly because setChecked emits nothing when the button was already checked,
        // and because ChangeLanguage leaves the info label alone.
        rbChange();
    })();
}

void TfrmRaidAnalyseType::ChangeLanguage()
{
    rbSearchAuto->setText(LangText(Lang::RaidAnalyseType, 2, "Search RAIDs fully automatically"));
    rbSearchVendor->setText(LangText(Lang::RaidAnalyseType, 4, "Search RAIDs by manufacturer"));
    rbBuildManual->setText(LangText(Lang::RaidAnalyseType, 6, "Build RAID manually"));
    rbAutodetected->setText(LangText(Lang::RaidAnalyseType, 8, "Use autodetected RAIDs"));
}

void TfrmRaidAnalyseType::FillAutodetected()
{
    lbAutodetected->clear();
    tvAutodetected->clear();
    if (Drives == nullptr)
        return;
    int32_t Raids = 0;
    int32_t Jbods = 0;
    for (int32_t Drive = 0; Drive < Drives->Count(); ++Drive) {
        const TDriveInfo& Info = Drives->List[static_cast<size_t>(Drive)];
        if (Info.ReceivedType != rtAutodetected || !Drives->IsPhysical(Drive) || !Drives->IsRaid(Drive))
            continue;
        const std::string Name =
            Drives->AddRaidManufacturer(Info.RaidInfo, Drives->GetRaidName(Info.RaidInfo, false, Raids, Jbods));
        auto* Item = new TListBoxItem(QString::fromStdString(Name), lbAutodetected);
        Item->setData(cDriveRole, Drive);
    }
    // The row is selected after all rows have their drive number, since the selection handler
    // reads that number at once to fill the tree.
    if (lbAutodetected->count() > 0)
        lbAutodetected->setCurrentRow(0);
}

void TfrmRaidAnalyseType::ShowAutodetectedRaid(int32_t ADriveNumber)
{
    tvAutodetected->clear();
    if (Drives == nullptr || Raid == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return;
    const TDriveInfo& Drive = Drives->List[static_cast<size_t>(ADriveNumber)];
    const TRaidInfo& Info = Drive.RaidInfo;
    // A stored size below 1 counts as unknown and is worked out from the layout instead. If that
    // also gives less than 1, the size is left out of the caption.
    const int64_t Size = Info.Size >= 1 ? Info.Size : Raid->GetSize(Info);
    std::string Details =
        Size < 1 ? std::string() : FormatText(LangPattern(Lang::e_Drives, 43, "Size: %s"), {GetSizeCaption(Size, 0)});
    if (Info.Status != rsUnknown) {
        const std::string State =
            FormatText(LangPattern(Lang::e_Raid, 11, "State: %s"), {Raid->GetStatus(Info.Status)});
        // With both parts known the caption reads "Size: ..., State: ..."; with no size the state
        // stands alone, without a leading comma.
        Details = Details.empty() ? State : FormatText("%s, %s", {Details, State});
    }
    TTreeViewItem* Top = tvAutodetected->AddItem(
        nullptr, QString::fromStdString(FormatText("%s (%s)", {Raid->GetType(Info.RaidType, true, false), Details})));
    Top->SetImageIndex(StandardIcons.DiskNormal);
    // Volumes holds numbers of other entries in the same drive list; those that no longer fit the
    // list are skipped.
    for (int32_t Volume : Drive.Volumes) {
        if (Drives->IsWrongNumber(Volume))
            continue;
        TTreeViewItem* Item =
            tvAutodetected->AddItem(Top, QString::fromStdString(Drives->List[static_cast<size_t>(Volume)].Caption));
        Item->SetImageIndex(StandardIcons.DiskNormal);
    }
    Top->SetExpanded(true);
}

// The list and the tree stay visible but greyed out while another method is checked, so the found
// RAIDs can still be seen.
void TfrmRaidAnalyseType::rbChange()
{
    const bool Autodetected = rbAutodetected->isChecked();
    lbAutodetected->setEnabled(Autodetected);
    tvAutodetected->setEnabled(Autodetected);
    UpdateInfo();
}

// Each hint has the text number after that of its radio button's caption: captions 2, 4, 6 and 8
// go with hints 3, 5, 7 and 9.
void TfrmRaidAnalyseType::UpdateInfo()
{
    switch (RaidAnalyseType()) {
    case ratSearchVendor:
        lblInfo->setText(LangText(Lang::RaidAnalyseType, 5, "The program tries the layouts of the manufacturers."));
        break;
    case ratBuildManual:
        lblInfo->setText(LangText(Lang::RaidAnalyseType, 7, "Enter the RAID parameters yourself."));
        break;
    case ratAutodetected:
        // The button's name is put in from the control texts, so the hint follows the translation.
        lblInfo->setText(QString::fromStdString(
            FormatText(LangPattern(Lang::RaidAnalyseType, 9, "Choose a RAID in the list and click %s to check it."),
                       {LangPattern(Lang::e_Controls, 18, "Next")})));
        break;
    default:
        lblInfo->setText(LangText(Lang::RaidAnalyseType, 3, "The program tries every supported RAID layout."));
        break;
    }
}
