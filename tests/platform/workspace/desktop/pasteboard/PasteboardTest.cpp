/*
 * Checks that text and links written through the pasteboard functions can be read back, through
 * pasteboardText() or straight from the Qt clipboard, and that a worker thread can write too.
 */
#include "platform/workspace/Pasteboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <gtest/gtest.h>
#include <atomic>
#include <thread>

using namespace zt::workspace;

TEST(Pasteboard, TextRoundTripsAlsoFromAWorkerThread) {
    ASSERT_TRUE(setPasteboardText(QStringLiteral("第一")));
    EXPECT_EQ(pasteboardText(), QStringLiteral("第一"));

    // The worker waits while the main thread sets the clipboard, so the main
    // thread must keep serving its queue meanwhile.
    std::atomic<bool> ok{false}, done{false};
    std::thread worker([&] {
        ok = setPasteboardText(QStringLiteral("from a worker"));
        // Set after ok, so once the main loop sees done the result is final.
        done = true;
    });
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    worker.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(pasteboardText(), QStringLiteral("from a worker"));
}

TEST(Pasteboard, LinkCarriesRichTextUrlAndPlainText) {
    const QUrl url(QStringLiteral("https://docs.example.com/link?a=1&b=<2>"));
    ASSERT_TRUE(setPasteboardLink(url, QStringLiteral("Report <draft>")));
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->text(), url.toString(QUrl::FullyEncoded));
    EXPECT_TRUE(data->html().contains(QStringLiteral("Report &lt;draft&gt;")));
    // The URL is encoded twice here: percent-encoding turns <2> into %3C2%3E, then HTML escaping
    // turns & into &amp;. The plain text above gets the first step only.
    EXPECT_TRUE(data->html().contains(QStringLiteral("href=\"https://docs.example.com/link?a=1&amp;b=%3C2%3E\"")));
    ASSERT_EQ(data->urls().size(), 1);
    EXPECT_EQ(data->urls().front(), url);
}
