// Tests of the RAID member options dialog: units to bytes, the values it refuses, Reset and the
// warning of a range beyond the disk.
#include "uRaidInfo.h"

#include "UiTestSupport.h"
#include "e_uDrives.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace {

// Indexes into the dialog's unit lists; they must follow the order in which FormCreate() adds the
// units.
constexpr int32_t cUnitByte = 0;
constexpr int32_t cUnitKb = 1;
constexpr int32_t cUnitMb = 2;
constexpr int32_t cUnitGb = 3;
constexpr int32_t cUnitTb = 4;
constexpr int32_t cUnitSector = 5;

// Adds one disk to the global drive list before each test, so that a dialog can be given a real
// drive number with sectors other than 512 bytes.
class TRaidInfoTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        // A member disk of 1,000 sectors of 4,096 bytes.
        TDriveInfo Disk;
        Disk.Drive = "9";
        Disk.Caption = "Member";
        Disk.BytesPerSector = 4096;
        Disk.SectorsCount = 1000;
        Drives->List.push_back(Disk);
        Number = Drives->Count() - 1;
    }

    int32_t Number = -1;
};

} // namespace

// Puts each case into the fields of a shown dialog and presses OK. A disabled button ignores
// click(), so a refused case leaves result() at its initial value, which is not Accepted.
TEST_F(TRaidInfoTest, UnitsGiveBytesAndBadValuesBlockOk)
{
    struct TCase
    {
        const char* Name;
        const char* Offset;
        int32_t OffsetUnit;
        const char* Size;
        int32_t SizeUnit;
        bool Accepted;
        int64_t OffsetBytes;
        int64_t SizeBytes;
    };
    // The bytes follow from the unit: 2 Gb is 2 * 1024 * 1024 * 1024 = 2147483648, and 10 sectors
    // of this disk are 10 * 4096 = 40960. The refused offsets read as -1.
    const TCase Cases[] = {
        {"1 Mb and 2 Gb", "1", cUnitMb, "2", cUnitGb, true, 1048576, 2147483648LL},
        {"10 sectors of 4,096 bytes", "10", cUnitSector, "0", cUnitByte, true, 40960, 0},
        {"1,024 bytes read as Kb", "1024", cUnitKb, "5", cUnitByte, true, 1048576, 5},
        {"an empty offset is 0", "", cUnitByte, "7", cUnitByte, true, 0, 7},
        {"a negative offset", "-5", cUnitByte, "7", cUnitByte, false, -1, 7},
        {"a negative size", "0", cUnitByte, "-5", cUnitByte, false, 0, 0},
        {"a size that overflows in bytes", "0", cUnitByte, "99999999999", cUnitTb, false, 0, -1},
        {"text", "abc", cUnitByte, "1", cUnitByte, false, -1, 1},
        {"a 20-digit offset", "12345678901234567890", cUnitByte, "1", cUnitByte, false, -1, 1},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TfRaidInfo Dialog(nullptr);
        Dialog.DriveNumber = Number;
        Dialog.show();
        // setText() bypasses the key filter, which lets the minus sign and the letters reach the
        // field's own check.
        Dialog.edOffset->setText(QString::fromLatin1(Case.Offset));
        Dialog.cmbOffsetType->setCurrentIndex(Case.OffsetUnit);
        Dialog.edSize->setText(QString::fromLatin1(Case.Size));
        Dialog.cmbSizeType->setCurrentIndex(Case.SizeUnit);
        EXPECT_EQ(Dialog.btnOk->isEnabled(), Case.Accepted);
        Dialog.btnOk->click();
        EXPECT_EQ(Dialog.result() == QDialog::Accepted, Case.Accepted);
        EXPECT_EQ(Dialog.Offset(), Case.OffsetBytes);
        if (Case.Accepted) {
            EXPECT_EQ(Dialog.Size(), Case.SizeBytes);
        }
        EXPECT_EQ(Dialog.edOffset->styleSheet().contains(QStringLiteral("FF0000")) ||
                      Dialog.edSize->styleSheet().contains(QStringLiteral("FF0000")),
                  !Case.Accepted);
    }
}

// First a member as large as its disk, then a missing one, which has no disk size to compare with.
TEST_F(TRaidInfoTest, ResetWarningAndMissingMember)
{
    // 1,000 sectors of 4,096 bytes, as in SetUp().
    const int64_t DiskBytes = 4096000;
    {
        TfRaidInfo Dialog(nullptr);
        Dialog.DriveNumber = Number;
        Dialog.SetOffset(0);
        Dialog.SetSize(DiskBytes);
        Dialog.show();
        // Offset 0 with the full disk size is what Reset would set, and the range ends exactly at
        // the disk's end, so there is nothing to reset or to warn of.
        EXPECT_FALSE(Dialog.btnReset->isEnabled());
        EXPECT_FALSE(Dialog.lblAttention->isVisible());
        Dialog.edOffset->setText(QStringLiteral("1"));
        EXPECT_TRUE(Dialog.lblAttention->isVisible()) << "one byte beyond the disk";
        // With VELMORA_SCREENSHOTS set the dialog with its warning is saved there.
        if (const char* Shots = std::getenv("VELMORA_SCREENSHOTS"))
            Dialog.grab().save(QString::fromStdString(std::string(Shots) + "/raid-member-options.png"));
        // The warning does not block OK.
        EXPECT_TRUE(Dialog.btnOk->isEnabled());
        Dialog.btnReset->click();
        EXPECT_EQ(Dialog.Offset(), 0);
        EXPECT_EQ(Dialog.Size(), DiskBytes);
        EXPECT_FALSE(Dialog.lblAttention->isVisible());
    }
    {
        TfRaidInfo Dialog(nullptr);
        Dialog.DriveNumber = -1;
        Dialog.SetSize(3);
        Dialog.show();
        EXPECT_FALSE(Dialog.edOffset->isEnabled());
        Dialog.cmbSizeType->setCurrentIndex(cUnitSector);
        EXPECT_EQ(Dialog.Size(), 3 * 512) << "a missing member counts 512-byte sectors";
        // Reset is enabled because 1536 bytes differ from the missing drive's size of 0, which it
        // then sets.
        Dialog.btnReset->click();
        EXPECT_EQ(Dialog.Size(), 0);
        EXPECT_FALSE(Dialog.lblAttention->isVisible());
    }
}
