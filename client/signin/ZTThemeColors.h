#pragma once
// Theme colours of the bundle property list "ZTOEM", read afresh on each call;
// a missing file or key gives the default, a text that is no colour the
// transparent colour.

#include <QColor>
#include <QString>

class ZTThemeColors {
public:
    enum Role { Normal, MouseOver, Pressed, Disabled };
    static QColor color(Role role);
    // Any string key of "ZTOEM" (empty when absent).
    static QString oemString(const QString& key);
    // Device CMYK, alpha 1.
    static QColor cmyk(qreal c, qreal m, qreal y, qreal k) { return QColor::fromCmykF(float(c), float(m), float(y), float(k)); }
};
