/*
 * Fills combo boxes whose items carry a 64-bit engine value beside their text in one shared role,
 * so that reading and choosing go by that value and an item added without it never matches.
 */
#include "uRaidChoices.h"

#include "uComboBox.h"

namespace {

// The role that holds an item's engine value; the combo box's own data role marks the items that
// cannot be chosen.
constexpr int cValueRole = Qt::UserRole + 1;

} // namespace

void AddComboValue(TComboBox* ACombo, const QString& AText, int64_t AValue)
{
    ACombo->addItem(AText);
    ACombo->setItemData(ACombo->count() - 1, QVariant(static_cast<qlonglong>(AValue)), cValueRole);
}

int64_t ComboValue(const QComboBox* ACombo, int64_t ADefault)
{
    const int Index = ACombo->currentIndex();
    if (Index < 0)
        return ADefault;
    const QVariant Value = ACombo->itemData(Index, cValueRole);
    // An invalid variant marks an item without a value; a stored 0 is valid and is answered as 0.
    return Value.isValid() ? Value.toLongLong() : ADefault;
}

bool SelectComboValue(QComboBox* ACombo, int64_t AValue)
{
    for (int I = 0; I < ACombo->count(); ++I) {
        const QVariant Value = ACombo->itemData(I, cValueRole);
        if (Value.isValid() && Value.toLongLong() == AValue) {
            ACombo->setCurrentIndex(I);
            return true;
        }
    }
    return false;
}

void FillComboItems(TComboBox* ACombo, const TRaid::TBlockOrderItems& AItems)
{
    ACombo->clear();
    for (const TRaid::TBlockOrderItem& Item : AItems.Items) {
        const QString Text = QString::fromStdString(Item.Text);
        if (Item.Value < 0)
            ACombo->AddUnselectedItem(Text);
        else
            AddComboValue(ACombo, Text, Item.Value);
    }
    // The index counts headings and separators too, so it is set only after all the rows are in.
    ACombo->setCurrentIndex(AItems.ItemIndex);
}
