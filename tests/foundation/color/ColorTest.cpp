/*
 * Holds hexadecimal colour text and integer colours to the same results. A table sends each text
 * through rgbWithHexString and then ztColorWithHexString, so the parsed number and the finished
 * colour are checked against one expected value. The integer test then compares ztColorWithHex
 * with the text form and with plain QColor values, and checks the variant that takes an alpha.
 */
#include "foundation/NSColor+ZTColor.h"

#include <gtest/gtest.h>

namespace {

const QColor kClear = QColor::fromRgbF(0, 0, 0, 0);

TEST(ZTColor, HexStrings) {
    const struct {
        const char* text;
        std::optional<quint32> rgb;  // none: the clear colour
    } cases[] = {
        {"0xDD3333", 0xDD3333},
        {"#DD3333", 0xDD3333},
        {"DD3333", 0xDD3333},
        {"  0xdd3333 \n", 0xDD3333},
        {"0X#dd3333", 0xDD3333},  // both prefixes, in this order
        {"\t000000", 0x000000},
        {"ffffff", 0xFFFFFF},
        {"DD333", std::nullopt},       // five digits
        {"0X1234567", std::nullopt},   // seven after the prefix
        {"#0xDD3333", std::nullopt},   // prefixes in the wrong order
        {"GG0000", std::nullopt},      // not hexadecimal
        {"DD33 3", std::nullopt},      // inner white space
        {"+D3333", std::nullopt},
        {"", std::nullopt},
        {"0x", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const QString text = QString::fromUtf8(c.text);
        EXPECT_EQ(ZTColor::rgbWithHexString(text), c.rgb);
        const QColor color = ZTColor::ztColorWithHexString(text);
        // Rejected text must give both an empty optional and the clear colour. The loop moves on
        // here because *c.rgb has no value to read.
        if (!c.rgb) {
            EXPECT_EQ(color, kClear);
            continue;
        }
        // Red is the highest of three bytes: 0xDD3333 >> 16 leaves 0xDD, or 221.
        EXPECT_EQ(color.red(), int((*c.rgb >> 16) & 0xFF));
        EXPECT_EQ(color.green(), int((*c.rgb >> 8) & 0xFF));
        EXPECT_EQ(color.blue(), int(*c.rgb & 0xFF));
        EXPECT_EQ(color.alpha(), 255);
    }
}

TEST(ZTColor, IntegerForms) {
    const QColor theme = ZTColor::ztColorWithHex(0xDD3333);
    EXPECT_EQ(theme, ZTColor::ztColorWithHexString(QStringLiteral("#DD3333")));
    EXPECT_EQ(theme.rgb(), QColor(0xDD, 0x33, 0x33).rgb());
    // Bits above the 24 colour bits are ignored.
    EXPECT_EQ(ZTColor::ztColorWithHex(0xFF102030).rgb(), QColor(0x10, 0x20, 0x30).rgb());
    const QColor half = ZTColor::ztCcolorWithHex(0x0000FF, 0.5);
    EXPECT_EQ(half.blue(), 255);
    // QColor stores alpha as an integer, so one 8-bit step of about 0.004 is tolerated.
    EXPECT_NEAR(half.alphaF(), 0.5, 1.0 / 255);
}

}  // namespace
