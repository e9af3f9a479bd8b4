// The program's memo.
#include "uMemo.h"

TMemo::TMemo(QWidget* AParent) : QPlainTextEdit(AParent)
{
    setFrameShape(QFrame::NoFrame);
    setViewportMargins(0, 0, 0, 0);
    // A text document has its own margin inside the viewport, so zero viewport margins alone would
    // leave a gap.
    document()->setDocumentMargin(0);
    viewport()->setAutoFillBackground(false);
    QPalette Colours = palette();
    Colours.setColor(QPalette::Base, Qt::transparent);
    setPalette(Colours);
}
