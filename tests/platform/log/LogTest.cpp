#include "platform/log/Log.h"

#include <gtest/gtest.h>

using zt::log::redactSecrets;

TEST(LogRedact, StripsSecretValues) {
    struct Case { const char* in; const char* out; };
    const Case cases[] = {
        {"http://h:9998/api/v1/file?method=list&tokenid=abc-123", "http://h:9998/api/v1/file?method=list&tokenid=***"},
        {"{\"tokenid\": \"abc\", \"name\": \"x\"}", "{\"tokenid\": \"***\", \"name\": \"x\"}"},
        {"{\"password\":\"p@ss\"}", "{\"password\":\"***\"}"},
        {"Authorization: Bearer xyz\r\nHost: a", "Authorization: ***\r\nHost: a"},
        {"nothing secret here", "nothing secret here"},
    };
    for (const auto& c : cases) EXPECT_EQ(redactSecrets(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}

TEST(LogCapture, SeesLinesWhileInstalled) {
    zt::log::CaptureSink sink;
    zt::log::line(QStringLiteral("hello capture"));
    ZT_LOG_HERE(QStringLiteral("with position"));
    EXPECT_TRUE(sink.contains(QStringLiteral("hello capture")));
    EXPECT_TRUE(sink.contains(QStringLiteral("LogTest.cpp:")));
}
