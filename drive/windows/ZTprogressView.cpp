/*
 * Draws a flat percentage bar in place of the style's own painting. The geometry is a static
 * function of plain numbers, which paintEvent() feeds with the widget's current state.
 */
#include "drive/windows/ZTprogressView.h"

#include <QPainter>
#include <cmath>

namespace zt::windows {

// An RGB stand-in for the near-black grey of the outline.
const QColor ZTprogressView::kBezelColor = QColor(85, 85, 85);
const QColor ZTprogressView::kFillColor = QColor(170, 170, 170);

ZTprogressView::ZTprogressView(QWidget* parent) : QProgressBar(parent) {
    setRange(0, 100);
    setTextVisible(false);
}

QRect ZTprogressView::progressRect(int value, int minimum, int maximum, const QSize& size) {
    const int range = maximum - minimum;
    // A range of zero would divide by zero below.
    if (value == 0 || range <= 0) return {};
    const float fraction = float(value) / float(range);
    // Catches negative values, such as the -1 a QProgressBar holds after a reset.
    if (fraction <= 0) return {};
    // Below 4 points the width would be negative: nothing is drawn.
    const int width = int(std::floor(fraction * float(size.width()) - 4.0f));
    // On a 200 by 20 bar the value 50 gives 0.5 * 200 - 4 = 96 by 14, and 100 gives 196, which
    // ends 2 points before the right edge.
    const int height = size.height() - 6;
    if (width <= 0 || height <= 0) return {};
    return QRect(2, 3, width, height);
}

void ZTprogressView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), kBezelColor);
    if (width() > 2 && height() > 2) p.fillRect(QRect(1, 1, width() - 2, height() - 2), Qt::white);
    const QRect fill = progressRect(value(), minimum(), maximum(), size());
    if (!fill.isEmpty()) p.fillRect(fill, kFillColor);
}

}  // namespace zt::windows
