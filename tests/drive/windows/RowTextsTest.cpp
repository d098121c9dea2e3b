// Texts of the transfer window's rows.
#include "drive/windows/ZTTransferRowTexts.h"
#include "platform/bundle/Bundle.h"

#include <gtest/gtest.h>

using namespace zt::windows;

// A missing total and a zero total both give 0%, so the zero must never be divided by. Other
// results stay within 0 to 100: -2 of 10 gives 0 and 15 of 10 gives 100.
TEST(TransferRowTexts, Progress) {
    struct Case {
        qint64 index;
        std::optional<qint64> total;
        const char* text;
        int value;
    } cases[] = {
        {3, std::nullopt, "0%", 0}, {3, 0, "0%", 0},   {3, 10, "30%", 30},
        {-2, 10, "0%", 0},          {10, 10, "100%", 100}, {15, 10, "100%", 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        const ZTProgressText t = progressText(c.index, c.total);
        EXPECT_EQ(t.text, c.text);
        EXPECT_EQ(t.value, c.value);
    }
}

TEST(TransferRowTexts, ShortVersionIsPadded) {
    EXPECT_EQ(shortVersion("1.2.3.4"), "1.2.3");
    EXPECT_EQ(shortVersion("1.2"), "1.2.0");
    EXPECT_EQ(shortVersion(""), "0.0.0");
}

TEST(TransferRowTexts, FailureTexts) {
    zt::bundle::setPreferredLanguage("zh-Hans");
    // The code is found inside a longer message and selects the text; the words and markup around
    // it do not reach the plain form.
    const ZTFailureText name = failureText("上传失败 0x01000001 <b>x</b>", "1.2.3.4");
    EXPECT_EQ(name.plain, "文件名过长(错误码：0x01000001)");
    EXPECT_TRUE(name.html.startsWith("文件名过长<a href=\"")) << name.html.toStdString();
    EXPECT_TRUE(name.html.contains("version=1.2.3\">(错误码：0x01000001)</a>")) << name.html.toStdString();

    const ZTFailureText path = failureText("0x01000002", "1.2");
    EXPECT_EQ(path.plain, "文件路径过长(错误码：0x01000002)");
    EXPECT_TRUE(path.html.contains("version=1.2.0")) << path.html.toStdString();

    // Server text stays plain: no markup is made of it.
    const ZTFailureText other = failureText("<a href='x'>quota</a>", "1.2.3");
    EXPECT_EQ(other.plain, "<a href='x'>quota</a>");
    EXPECT_TRUE(other.html.isEmpty());
    // The language setting outlives this test, so it is cleared for those that run later.
    zt::bundle::setPreferredLanguage({});
}

TEST(TransferRowTexts, PathsBelowTheSpaceAndLocalPaths) {
    EXPECT_EQ(namePathBelowSpace("/C/E/F/N"), "E/F/N");
    EXPECT_EQ(namePathBelowSpace("/C/E"), "E");
    EXPECT_EQ(namePathBelowSpace("/C"), "");
    const QString mnt = "/home/u/Zentrove";
    EXPECT_TRUE(isLocalPath("/home/u/x.txt", mnt));
    // Zentrove2 shares the mount's leading characters but is a sibling folder, so a bare prefix
    // comparison would wrongly place it inside.
    EXPECT_TRUE(isLocalPath("/home/u/Zentrove2/x.txt", mnt));
    EXPECT_FALSE(isLocalPath("/home/u/Zentrove/MyDocuments.localized/x.txt", mnt));
    // The mount folder itself is not local either, even when only the mount carries a trailing
    // slash.
    EXPECT_FALSE(isLocalPath("/home/u/Zentrove", mnt + "/"));
}
