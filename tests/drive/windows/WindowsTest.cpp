// The transfer rows' progress bar and the cache-cleared notice, as real
// offscreen widgets.
#include "drive/windows/ZTSuccessClearCacheWindowController.h"
#include "drive/windows/ZTprogressView.h"
#include "platform/bundle/Bundle.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPixmap>

using zt::windows::ZTprogressView;
using zt::windows::ZTSuccessClearCacheWindowController;

namespace {

// Paints the bar without showing it. The image has the bar's size, so pixel and widget coordinates
// agree, and the magenta ground makes any spot the bar leaves unpainted differ from the expected
// colours.
QImage render(ZTprogressView& bar) {
    QImage image(bar.size(), QImage::Format_RGB32);
    image.fill(Qt::magenta);
    bar.render(&image);
    return image;
}

// Number of pixels of colour c in row y.
int countInRow(const QImage& image, int y, const QColor& c) {
    int n = 0;
    for (int x = 0; x < image.width(); ++x) n += QColor(image.pixel(x, y)) == c;
    return n;
}

}  // namespace

// The fill is the value's share of the width less 2 points on each side, and the height less 3 at
// top and bottom. For 50 on 100 that is 50 - 4 = 46 wide and 20 - 6 = 14 high; for 3 on 100 it
// would be -1, so the result is empty.
TEST(ProgressView, FillRectangles) {
    struct Case {
        int value, width;
        QRect expected;
    } cases[] = {
        {0, 100, {}},                  // only the bezel
        {50, 100, QRect(2, 3, 46, 14)},
        {100, 200, QRect(2, 3, 196, 14)},
        {3, 100, {}},                  // below the insets: nothing, never a negative width
        {50, 3, {}},
        {-20, 100, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << " on " << c.width);
        // An empty case must equal a default QRect, so a zero-width rectangle placed at (2, 3)
        // would fail here.
        EXPECT_EQ(ZTprogressView::progressRect(c.value, 0, 100, QSize(c.width, 20)), c.expected);
    }
}

TEST(ProgressView, PaintsOutlineWhiteAndFill) {
    ZTprogressView bar;
    bar.resize(100, 20);
    bar.setValue(0);
    QImage image = render(bar);
    EXPECT_EQ(QColor(image.pixel(0, 0)), ZTprogressView::kBezelColor);
    EXPECT_EQ(QColor(image.pixel(99, 19)), ZTprogressView::kBezelColor);
    // 100 pixels less one outline pixel at each end leaves 98.
    EXPECT_EQ(countInRow(image, 10, Qt::white), 98) << "white inside the 1-px outline";
    EXPECT_EQ(countInRow(image, 10, ZTprogressView::kFillColor), 0);

    bar.setValue(50);
    image = render(bar);
    EXPECT_EQ(countInRow(image, 10, ZTprogressView::kFillColor), 46);
    // A fill of 46 starting at x = 2 covers 2 to 47, so its neighbours 1 and 48 must still be
    // white.
    EXPECT_EQ(QColor(image.pixel(2, 10)), ZTprogressView::kFillColor);
    EXPECT_EQ(QColor(image.pixel(1, 10)), Qt::white);
    EXPECT_EQ(QColor(image.pixel(48, 10)), Qt::white);
    EXPECT_EQ(countInRow(image, 2, ZTprogressView::kFillColor), 0) << "3 points inset at the top";

    // The value is still 50, but half of 3 pixels is less than the insets take, so no fill may
    // appear.
    bar.resize(3, 20);
    image = render(bar);
    EXPECT_EQ(countInRow(image, 10, ZTprogressView::kFillColor), 0);
}

class ClearCacheNoticeTest : public ::testing::Test {
protected:
    // Runs after a failed assertion too, so a language chosen by one test cannot leak into the
    // next.
    void TearDown() override { zt::bundle::setPreferredLanguage({}); }
};

TEST_F(ClearCacheNoticeTest, ChineseTextsMakeItNarrower) {
    struct Case {
        const char* language;
        const char* text;
        int width;
    } cases[] = {
        {"zh-Hans", "缓存已清除完成", ZTSuccessClearCacheWindowController::kLayoutWidth - 55},
        {"zh-Hant", "快取已清除完成", ZTSuccessClearCacheWindowController::kLayoutWidth - 55},
        {"en", "The cache has been cleared.", ZTSuccessClearCacheWindowController::kLayoutWidth},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        // The language has to be set before the notice is built, because text and width are
        // checked straight after construction.
        zt::bundle::setPreferredLanguage(c.language);
        ZTSuccessClearCacheWindowController notice;
        EXPECT_EQ(notice.txtSuccessClearCache()->text(), QString::fromUtf8(c.text));
        EXPECT_EQ(notice.txtSuccessClearCache()->textFormat(), Qt::PlainText);
        EXPECT_EQ(notice.width(), c.width);
        EXPECT_EQ(notice.height(), ZTSuccessClearCacheWindowController::kLayoutHeight);
        EXPECT_EQ(notice.imageSuccess()->size(), QSize(36, 36));
    }
}

TEST_F(ClearCacheNoticeTest, FramelessBlackAndDrawn) {
    zt::bundle::setPreferredLanguage("zh-Hans");
    ZTSuccessClearCacheWindowController notice;
    EXPECT_TRUE(notice.windowFlags() & Qt::FramelessWindowHint) << "no title and no window buttons";
    EXPECT_FALSE(notice.windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_TRUE(notice.windowTitle().isEmpty());
    // grab() renders the widget although it was never shown.
    const QImage grab = notice.grab().toImage();
    EXPECT_EQ(QColor(grab.pixel(2, 2)), QColor(Qt::black));
    int light = 0;
    for (int y = 0; y < grab.height(); ++y)
        for (int x = 0; x < grab.width(); ++x) light += qGray(grab.pixel(x, y)) > 128;
    // A low threshold instead of an exact count, since the number of light pixels depends on the
    // font and its smoothing.
    EXPECT_GT(light, 20) << "the white text is drawn";
}

// The fade runs to its end in its own event loop, then the caller goes on.
TEST_F(ClearCacheNoticeTest, FadeReturnsWhenDoneAndHides) {
    ZTSuccessClearCacheWindowController notice;
    // Blocks until the fade is over, so the final state can be checked at once, without waiting or
    // processing events here.
    notice.fadeInOut();
    EXPECT_FALSE(notice.isVisible());
    EXPECT_DOUBLE_EQ(notice.windowOpacity(), 0.0);
}
