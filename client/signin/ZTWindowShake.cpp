#include "client/signin/ZTWindowShake.h"

#include <QPropertyAnimation>
#include <QWidget>

// For a width of 400, dx is 24: the window swings between x - 24 and x + 24.
QVector<QPoint> ZTWindowShake::keyPositions(const QPoint& origin, int width) {
    const int dx = qRound(width * 0.06);
    return {origin, origin - QPoint(dx, 0), origin + QPoint(dx, 0), origin - QPoint(dx, 0), origin + QPoint(dx, 0), origin};
}

void ZTWindowShake::shake(QWidget* window) {
    if (!window) return;
    // The window is the parent, so closing it by deletion mid-shake also deletes the animation.
    auto* animation = new QPropertyAnimation(window, "pos", window);
    const QVector<QPoint> keys = keyPositions(window->pos(), window->width());
    animation->setDuration(300);
    // Six keys sit at 0, 0.2, 0.4 up to 1, which makes each leg 60 ms.
    for (int i = 0; i < keys.size(); ++i) animation->setKeyValueAt(qreal(i) / (keys.size() - 1), keys[i]);
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}
