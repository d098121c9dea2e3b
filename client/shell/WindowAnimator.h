#pragma once
// Replaces one window by another. The target ends top-aligned with the
// source and centred on it horizontally; the source is hidden. Without a
// compositing manager (offscreen, bare X servers) translucent overlays show
// black, so the change is a plain swap there; the card-flip overlay is not
// drawn. A change started while another runs finishes the first at once.

#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QWidget>

class WindowAnimator {
public:
    void setFlipRight(bool right) { flipRight_ = right; }
    bool flipRight() const { return flipRight_; }
    // Shift held: the slow flip (7.5 s instead of 0.75 s).
    static int durationMs(bool shift) { return shift ? 7500 : 750; }

    void flip(QWidget* from, QWidget* to);

    // Where the target goes for a source frame.
    static QPoint targetOrigin(const QRect& source, const QSize& target);

private:
    bool flipRight_ = true;
};
