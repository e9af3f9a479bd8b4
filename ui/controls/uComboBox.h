// The program's combo box: items that cannot be chosen (separator lines and group headers), which
// neither the mouse, the keyboard nor the program's own code can make the chosen item.
#pragma once

#include <QComboBox>

#include <cstdint>

class TComboBox : public QComboBox
{
    Q_OBJECT

public:
    // The object value (item data) of an item that cannot be chosen.
    static constexpr int32_t cUnselectedObject = -1;

    explicit TComboBox(QWidget* AParent = nullptr);

    // Appends an item that cannot be chosen, shown disabled.
    void AddUnselectedItem(const QString& AText);
    bool HasUnselectedItems() const { return FHasUnselectedItems; }
    // True for an item whose object value is that of an item that cannot be chosen.
    bool IsUnselectedItem(int AIndex) const;
    // The caption of the chosen item; empty while none is chosen.
    QString Text() const;

signals:
    // The chosen item changed to one that can be chosen (by the user or by code).
    void Change();

protected:
    void keyPressEvent(QKeyEvent* AEvent) override;

private:
    void IndexChanged(int AIndex);

    bool FHasUnselectedItems = false;
    int FOldItemIndex = -1;
    bool FRestoring = false;
};
