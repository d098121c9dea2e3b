#pragma once
// Theme colours from hexadecimal text ("0xDD3333", "#DD3333", "DD3333") and
// from 0xRRGGBB integers. Header-only: the foundation links Qt Core only, and
// the code that draws (and links Qt Gui) is the only user of QColor.

#include <QColor>
#include <QString>
#include <QtGlobal>
#include <optional>

class ZTColor {
public:
    // 0xRRGGBB of a hexadecimal colour text: white space and line ends
    // around, an optional "0X" (any case) and then an optional "#" prefix,
    // then exactly six hexadecimal digits. None for any other text, a text
    // with a non-hexadecimal character among the six included.
    static std::optional<quint32> rgbWithHexString(const QString& text) {
        QString hex = text.trimmed().toUpper();
        if (hex.size() < 6) return std::nullopt;
        if (hex.startsWith(QStringLiteral("0X"))) hex.remove(0, 2);
        if (hex.startsWith(QLatin1Char('#'))) hex.remove(0, 1);
        if (hex.size() != 6) return std::nullopt;
        quint32 rgb = 0;
        for (const QChar c : hex) {
            const char16_t u = c.unicode();
            quint32 digit;
            if (u >= u'0' && u <= u'9') {
                digit = u - u'0';
            } else if (u >= u'A' && u <= u'F') {
                digit = u - u'A' + 10;
            } else {
                return std::nullopt;
            }
            rgb = (rgb << 4) | digit;
        }
        return rgb;
    }

    // The colour of a hexadecimal colour text with alpha 1; the clear colour
    // (transparent black) for any other text.
    static QColor ztColorWithHexString(const QString& text) {
        const std::optional<quint32> rgb = rgbWithHexString(text);
        return rgb ? ztColorWithHex(*rgb) : QColor::fromRgbF(0, 0, 0, 0);
    }

    // 0xRRGGBB (bits 16-23 red, 8-15 green, 0-7 blue) with alpha 1.
    static QColor ztColorWithHex(quint32 hex) { return ztCcolorWithHex(hex, 1.0); }

    // 0xRRGGBB with the given alpha (0 to 1).
    static QColor ztCcolorWithHex(quint32 hex, qreal alpha) {
        return QColor::fromRgbF(float((hex >> 16) & 0xFF) / 255.0f, float((hex >> 8) & 0xFF) / 255.0f,
                                float(hex & 0xFF) / 255.0f, float(alpha));
    }
};
