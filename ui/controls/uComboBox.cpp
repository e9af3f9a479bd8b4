// The program's combo box.
#include "uComboBox.h"

#include <QKeyEvent>
#include <QStandardItemModel>

TComboBox::TComboBox(QWidget* AParent) : QComboBox(AParent)
{
    // Changes made by mouse, keyboard or code all arrive here, so IndexChanged is the one place
    // that can turn a choice down.
    connect(this, &QComboBox::currentIndexChanged, this, &TComboBox::IndexChanged);
}

void TComboBox::AddUnselectedItem(const QString& AText)
{
    // Set before addItem, because adding to an empty box can make the new item current and run
    // IndexChanged at once.
    FHasUnselectedItems = true;
    addItem(AText, QVariant(cUnselectedObject));
    // With another kind of model the flags stay as they are, and only the marker in the item data
    // bars the choice.
    if (auto* Items = qobject_cast<QStandardItemModel*>(model()))
        if (QStandardItem* Item = Items->item(count() - 1))
            Item->setFlags(Item->flags() & ~(Qt::ItemIsEnabled | Qt::ItemIsSelectable));
}

bool TComboBox::IsUnselectedItem(int AIndex) const
{
    if (AIndex < 0 || AIndex >= count())
        return false;
    const QVariant Value = itemData(AIndex);
    return Value.isValid() && Value.toInt() == cUnselectedObject;
}

QString TComboBox::Text() const
{
    return currentIndex() < 0 ? QString() : itemText(currentIndex());
}

void TComboBox::IndexChanged(int AIndex)
{
    if (FRestoring)
        return;
    if (FHasUnselectedItems && IsUnselectedItem(AIndex)) {
        // Back to the item chosen before, without a change.
        FRestoring = true;
        // This calls IndexChanged again before it returns; FRestoring ends that nested call early,
        // so Change is not emitted.
        setCurrentIndex(FOldItemIndex);
        FRestoring = false;
        return;
    }
    // An index of -1, as after clearing, also gets here and is reported.
    FOldItemIndex = AIndex;
    emit Change();
}

void TComboBox::keyPressEvent(QKeyEvent* AEvent)
{
    if (FHasUnselectedItems && AEvent->modifiers() == Qt::NoModifier) {
        const int Current = currentIndex();
        // A single item that cannot be chosen is stepped over; the first and the last item are
        // left to the standard keys.
        if (AEvent->key() == Qt::Key_Up && Current > 1 && IsUnselectedItem(Current - 1)) {
            // From 3 with 2 barred this goes to 1; if 1 is barred too, IndexChanged returns to 3.
            setCurrentIndex(Current - 2);
            AEvent->accept();
            return;
        }
        // With five items, Current can be at most 2, so the target stays within index 4.
        if (AEvent->key() == Qt::Key_Down && Current < count() - 2 && IsUnselectedItem(Current + 1)) {
            setCurrentIndex(Current + 2);
            AEvent->accept();
            return;
        }
    }
    QComboBox::keyPressEvent(AEvent);
}
