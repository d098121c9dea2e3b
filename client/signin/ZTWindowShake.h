#pragma once
// The shake of the sign-in windows: the window's position goes left and right
// by 6 % of its width, twice, and back, in 0.3 s.

#include <QPoint>
#include <QVector>

class QWidget;

class ZTWindowShake {
public:
    static void shake(QWidget* window);
    // The key positions from origin for a window of that width.
    static QVector<QPoint> keyPositions(const QPoint& origin, int width);
};
