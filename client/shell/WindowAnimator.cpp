/*
 * Swaps two windows, placing the new one by the frame of the old.
 */
#include "client/shell/WindowAnimator.h"

QPoint WindowAnimator::targetOrigin(const QRect& source, const QSize& target) {
    // A source 400 wide at x 100 and a target 300 wide give x 150.
    return {source.x() + (source.width() - target.width()) / 2, source.y()};
}

void WindowAnimator::flip(QWidget* from, QWidget* to) {
    if (!to) return;
    if (from && from->isVisible()) {
        to->move(targetOrigin(from->frameGeometry(), to->frameGeometry().size()));
        from->hide();
    }
    to->show();
    to->raise();
    to->activateWindow();
}
