/*
 * Draws a line of text in one current colour, which the mouse handlers switch between normal, over
 * and pressed. A left release restores the normal colour and queues action().
 */
#include "client/signin/ZTLinkButton.h"

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>

ZTLinkButton::ZTLinkButton(const QColor& normal, const QColor& over, const QColor& down, Qt::Alignment alignment,
                           QWidget* parent)
    : QAbstractButton(parent), normal_(normal), over_(over), down_(down), colour_(normal), alignment_(alignment) {
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    // Set on the widget itself, so that sizeHint measures with the same font paintEvent draws
    // with.
    QFont f = font();
    f.setPointSizeF(13);
    setFont(f);
}

void ZTLinkButton::setTitleColour(const QColor& colour) {
    colour_ = colour;
    update();
}

QSize ZTLinkButton::sizeHint() const {
    const QFontMetrics fm(font());
    // Leaves a small margin: text 52 wide and 16 high gives 56 by 18.
    return {fm.horizontalAdvance(text()) + 4, fm.height() + 2};
}

void ZTLinkButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setPen(colour_);
    p.drawText(rect(), int(alignment_ | Qt::AlignVCenter), text());
}

void ZTLinkButton::enterEvent(QEnterEvent*) { setTitleColour(over_); }
void ZTLinkButton::leaveEvent(QEvent*) { setTitleColour(normal_); }

void ZTLinkButton::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) setTitleColour(down_);
}

void ZTLinkButton::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    setTitleColour(normal_);
    // Queued so that a handler may close or delete the owner after the mouse event has returned.
    QTimer::singleShot(0, this, [this] { emit action(); });
}
