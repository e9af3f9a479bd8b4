// The program's memo: no frame and no background of its own, the text starting at its edges (the
// text views of the previews).
#pragma once

#include <QPlainTextEdit>

class TMemo : public QPlainTextEdit
{
    Q_OBJECT

public:
    explicit TMemo(QWidget* AParent = nullptr);
};
