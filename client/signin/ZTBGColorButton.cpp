/*
 * Paints in layers, where order matters: a valid background covers what the platform's button
 * drew, its label included, so the title is drawn last.
 */
#include "client/signin/ZTBGColorButton.h"

#include <QPainter>
#include <QPainterPath>

void ZTBGColorButton::paintEvent(QPaintEvent* event) {
    QPushButton::paintEvent(event);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (backgroundColor.isValid()) {
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
        p.fillPath(path, backgroundColor);
    }
    if (!text().isEmpty()) {
        QFont f = font();
        f.setPointSizeF(14);
        p.setFont(f);
        p.setPen(titleColor.isValid() ? titleColor : QColor(Qt::black));
        // Taking 4 pixels off the bottom raises the centred title by 2.
        p.drawText(rect().adjusted(0, 0, 0, -4), Qt::AlignCenter, text());
    }
}
