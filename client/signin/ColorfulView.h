#pragma once
// A view that fills itself with its background colour (default a near-white grey).

#include <QColor>
#include <QPainter>
#include <QWidget>

class ColorfulView : public QWidget {
public:
    explicit ColorfulView(QWidget* parent = nullptr) : QWidget(parent) {}
    QColor backgroundColor = QColor::fromRgbF(0.988f, 0.988f, 0.98f, 1.0f);

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), backgroundColor);
    }
};
