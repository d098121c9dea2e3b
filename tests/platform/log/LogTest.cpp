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
        // A token may itself hold "&", "=" and "%": everything after the
        // parameter name goes, up to the end of the URL.
        {"http://h/api/v1/dir?method=list&tokenid=a&b=c%d e", "http://h/api/v1/dir?method=list&tokenid=*** e"},
        {"{\"url\":\"http://h/x?tokenid=a&b=c\",\"n\":1}", "{\"url\":\"http://h/x?tokenid=***\",\"n\":1}"},
        // An escaped quote does not end the value early.
        {"{\"password\":\"ab\\\"cd\",\"n\":1}", "{\"password\":\"***\",\"n\":1}"},
        {"{\"ticket\": \"t\\\\\", \"n\":1}", "{\"ticket\": \"***\", \"n\":1}"},
        // Other query secrets stop at the next parameter.
        {"a?password=p1&user=u", "a?password=***&user=u"},
    };
    for (const auto& c : cases) EXPECT_EQ(redactSecrets(QString::fromUtf8(c.in)).toStdString(), std::string(c.out)) << c.in;
}

TEST(LogCapture, SeesLinesWhileInstalled) {
    zt::log::CaptureSink sink;
    zt::log::line(QStringLiteral("hello capture"));
    ZT_LOG_HERE(QStringLiteral("with position"));
    EXPECT_TRUE(sink.contains(QStringLiteral("hello capture")));
    EXPECT_TRUE(sink.contains(QStringLiteral("LogTest.cpp:")));
}
