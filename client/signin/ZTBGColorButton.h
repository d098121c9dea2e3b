#pragma once
// A push button drawn in code: the platform's button, then its background
// colour over the whole bounds, then the title centred at 14 pt. Clicks are Qt's own.

#include <QColor>
#include <QPushButton>

class ZTBGColorButton : public QPushButton {
public:
    explicit ZTBGColorButton(QWidget* parent = nullptr) : QPushButton(parent) {}
    QColor backgroundColor;  // invalid = none
    QColor titleColor;       // invalid = black
    qreal cornerRadius = 0;

protected:
    void paintEvent(QPaintEvent* event) override;
};
