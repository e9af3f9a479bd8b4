// The program's scroll box: each scroll bar can be kept hidden.
#pragma once

#include <QScrollArea>

class TScrollBox : public QScrollArea
{
    Q_OBJECT

public:
    explicit TScrollBox(QWidget* AParent = nullptr);

    bool ShowHScrollBar() const { return FShowHScrollBar; }
    void SetShowHScrollBar(bool AValue);
    bool ShowVScrollBar() const { return FShowVScrollBar; }
    void SetShowVScrollBar(bool AValue);
    // The height of the horizontal and the width of the vertical scroll bar; 0 when it is not
    // shown.
    float ScrollBarHeight() const;
    float ScrollBarWidth() const;

private:
    bool FShowHScrollBar = true;
    bool FShowVScrollBar = true;
};
