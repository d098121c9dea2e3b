/*
 * Cuts the bytes of a connection into complete JSON objects and turns each one into a variant map.
 * feed() does the cutting; its read position, nesting depth and string flags live in the instance,
 * so it can stop in the middle of an object and go on with the next fragment. parse() uses none of
 * that state and takes the bytes of one object as feed() returned them.
 */
#include "drive/volume/SearchSocketMessage.h"

#include "platform/log/Log.h"

#include <QJsonDocument>
#include <QJsonObject>

std::vector<QByteArray> SearchSocketMessage::feed(const QByteArray& fragment) {
    std::vector<QByteArray> objects;
    buffer_ += fragment;
    for (;;) {
        if (depth_ == 0) {
            // Between objects: everything up to the next "{" is no message.
            const qsizetype start = buffer_.indexOf('{', scanned_);
            // Trimming keeps line breaks and spaces between two objects out of the log.
            const QByteArray junk = buffer_.left(start < 0 ? buffer_.size() : start).trimmed();
            if (!junk.isEmpty())
                zt::log::line(QStringLiteral("search socket: %1 bytes outside a message dropped").arg(junk.size()));
            if (start < 0) {
                buffer_.clear();
                scanned_ = 0;
                break;
            }
            buffer_.remove(0, start);
            scanned_ = 0;
        }
        qsizetype end = -1;
        // Brackets inside strings don't count: in {"a":"}"} the brace at index 6 is text, the one
        // at index 8 brings the depth to 0, and end becomes 9.
        for (qsizetype i = scanned_; i < buffer_.size(); ++i) {
            const char c = buffer_[i];
            if (inString_) {
                if (escaped_) escaped_ = false;
                else if (c == '\\') escaped_ = true;
                else if (c == '"') inString_ = false;
            } else if (c == '"') {
                inString_ = true;
            } else if (c == '{' || c == '[') {
                // Both bracket kinds share one counter, so {] is cut out as complete and then
                // refused by parse().
                ++depth_;
            } else if ((c == '}' || c == ']') && --depth_ == 0) {
                end = i + 1;
                break;
            }
        }
        if (end < 0) {
            // The depth and string flags describe exactly this position; rescanning earlier bytes
            // would count their brackets twice.
            scanned_ = buffer_.size();
            // Checked only for an unfinished object, so a larger one that is complete is still
            // returned.
            if (buffer_.size() > kMaxPendingBytes) {
                zt::log::line(QStringLiteral("search socket: %1 bytes without a message end dropped").arg(buffer_.size()));
                buffer_.clear();
                scanned_ = 0;
                depth_ = 0;
                inString_ = escaped_ = false;
            }
            break;
        }
        objects.push_back(buffer_.left(end));
        buffer_.remove(0, end);
        scanned_ = 0;
        depth_ = 0;
        inString_ = escaped_ = false;
    }
    return objects;
}

std::optional<QVariantMap> SearchSocketMessage::parse(const QByteArray& object) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(object, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        zt::log::line(QStringLiteral("search socket: a message that is no JSON object dropped (%1 bytes)")
                          .arg(object.size()));
        return std::nullopt;
    }
    return doc.object().toVariantMap();
}
