// The program's spin box: a text shown instead of the value 0 (such as "none" for a parity
// rotation that is not delayed).
#pragma once

#include <QSpinBox>

class TSpinBox : public QSpinBox
{
    Q_OBJECT

public:
    explicit TSpinBox(QWidget* AParent = nullptr);

    QString ZeroText() const { return FZeroText; }
    // Shown instead of "0" while not empty; Escape is then kept from the standard keys.
    void SetZeroText(const QString& AText);

protected:
    QString textFromValue(int AValue) const override;
    int valueFromText(const QString& AText) const override;
    QValidator::State validate(QString& AText, int& APosition) const override;
    void keyPressEvent(QKeyEvent* AEvent) override;

private:
    QString FZeroText;
};
