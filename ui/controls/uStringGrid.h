// The program's string grid: a white field with a thin frame that can be switched off.
#pragma once

#include <QTableWidget>

class TStringGrid : public QTableWidget
{
    Q_OBJECT

public:
    static constexpr QRgb cBackgroundColor = 0xFFFFFFFF;
    static constexpr QRgb cBorderColor = 0xFFC3CAD5;

    explicit TStringGrid(QWidget* AParent = nullptr);

    bool Border() const { return FBorder; }
    void SetBorder(bool AValue);

private:
    bool FBorder = true;
};
