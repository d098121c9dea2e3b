/*
 * Turns a byte stream into complete messages and messages into bytes. Received fragments go
 * through feed, whose parts are then parsed one by one into maps; sending runs the other way, from
 * map to JSON to terminated bytes. Only feed keeps state, so fragments must reach it in arrival
 * order.
 */
#include "foundation/FinderSyncMessage.h"

#include "platform/log/Log.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>

namespace {
const QByteArray kTerminator("\r\n");

bool isUtf8(const QByteArray& bytes) {
    // Stateless makes a character cut off at the end count as an error instead of being held for a
    // next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(bytes);  // decoding happens on conversion
    return !decoder.hasError();
}
}  // namespace

// A terminator may itself be split: "A\r" returns nothing, then "\nB" returns "A" and leaves "B"
// pending.
std::vector<QByteArray> FinderSyncMessage::feed(const QByteArray& fragment) {
    std::vector<QByteArray> parts;
    buffer_ += fragment;
    qsizetype start = 0;
    for (;;) {
        const qsizetype end = buffer_.indexOf(kTerminator, start);
        if (end < 0) break;
        if (end > start) parts.push_back(buffer_.mid(start, end - start));
        start = end + kTerminator.size();
    }
    buffer_.remove(0, start);
    // Checked after the finished messages are removed, so only the unfinished tail counts towards
    // the limit.
    if (buffer_.size() > kMaxPendingBytes) {
        zt::log::line(QStringLiteral("extension socket: %1 bytes without a message end dropped")
                          .arg(buffer_.size()));
        buffer_.clear();
    }
    return parts;
}

bool FinderSyncMessage::ifTheLastBlock(const QByteArray& bytes) {
    return bytes.endsWith(kTerminator) && isUtf8(bytes);
}

std::optional<QVariantMap> FinderSyncMessage::dictionaryWithJsonString(const QByteArray& part) {
    if (!isUtf8(part)) {
        // The bytes are not valid text, so they are logged percent-encoded, with JSON punctuation
        // left readable.
        zt::log::line(QStringLiteral("json解析失败：%1").arg(QString::fromUtf8(part.toPercentEncoding(" {}\":,[]"))));
        return std::nullopt;
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(part, &error);
    if (error.error != QJsonParseError::NoError) {
        zt::log::line(QStringLiteral("json解析失败：%1").arg(QString::fromUtf8(part)));
        return std::nullopt;
    }
    if (!doc.isObject()) return std::nullopt;
    return doc.object().toVariantMap();
}

QByteArray FinderSyncMessage::convertToJSONData(const QVariantMap& object) {
    QByteArray json = QJsonDocument(QJsonObject::fromVariantMap(object)).toJson(QJsonDocument::Indented);
    // Indented output ends in a line feed; without it the terminator follows the JSON directly.
    if (json.endsWith('\n')) json.chop(1);
    return json;
}

QByteArray FinderSyncMessage::encode(const QVariantMap& object) {
    return convertToJSONData(object) + kTerminator;
}
