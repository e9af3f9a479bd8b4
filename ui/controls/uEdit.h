// The program's edit box: the program's colour of the selected text.
#pragma once

#include <QLineEdit>

class TEdit : public QLineEdit
{
    Q_OBJECT

public:
    static constexpr QRgb cSelectionColor = 0x7F82C6FF;

    explicit TEdit(QWidget* AParent = nullptr);
};
