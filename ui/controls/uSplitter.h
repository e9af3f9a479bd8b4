// The splitter of the RAID pages: panes side by side (or one above the other) whose bars resize
// the pane on the splitter's aligned side, never below a minimum size and never so far that the
// other panes lose their minimum, with an event through which the owner corrects or refuses each
// new size. A pane on the right or bottom keeps its far edge while it is resized.
#pragma once

#include <QSplitter>
#include <QString>

#include <functional>

enum class TSplitterAlign
{
    None,
    Top,
    Left,
    Right,
    Bottom,
    MostTop,
    MostBottom,
    MostLeft,
    MostRight,
    Client,
    Center
};

class TSplitter : public QSplitter
{
    Q_OBJECT

public:
    // The size the neighbour is about to get; clearing Accept refuses it (Accept arrives True).
    using TOnCanResize = std::function<void(float& NewSize, bool& Accept)>;

    static constexpr float cDefaultMinSize = 20;
    // Every page that uses the splitter makes its bars this thick.
    static constexpr int cThickness = 4;
    static constexpr QRgb cBarColor = 0x80C3CAD5;
    static constexpr QRgb cGripColor = 0xFF8B8B8B;

    explicit TSplitter(QWidget* AParent = nullptr);

    float MinSize() const { return FMinSize; }
    void SetMinSize(float AValue) { FMinSize = AValue; }
    bool ShowGrip() const { return FShowGrip; }
    void SetShowGrip(bool AValue);
    // Left and right (and their "most" forms) lay the panes side by side, top and bottom one above
    // the other; a bar resizes the pane before it for left and top, the pane after it for right
    // and bottom. Any other alignment resizes nothing.
    TSplitterAlign Align() const { return FAlign; }
    void SetAlign(TSplitterAlign AValue);
    // The look: "" the platform's bar with its grip, "_clear" nothing drawn, "hsplitter" a
    // half-transparent bar with a grip.
    QString StyleLookup() const { return FStyleLookup; }
    void SetStyleLookup(const QString& AValue);
    // Whether the current look draws a grip (hidden while ShowGrip is False).
    bool GripShown() const;

    TOnCanResize OnCanResize;

    // The pane the bar before pane AIndex resizes, nil when there is none.
    QWidget* Neighbour(int AHandleIndex) const;
    // The largest size the neighbour of that bar may get: the room that the other side-aligned
    // panes and the bars leave, less the minimum size.
    float MaxSize(int AHandleIndex) const;
    bool IsHorizontal() const;

protected:
    QSplitterHandle* createHandle() override;

private:
    float FMinSize = cDefaultMinSize;
    bool FShowGrip = true;
    TSplitterAlign FAlign = TSplitterAlign::Left;
    QString FStyleLookup;
};
