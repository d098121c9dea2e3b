#pragma once
// Framing of the extension socket: one JSON object (UTF-8, pretty-printed)
// followed by CR LF per message. JSON escapes control characters inside
// strings, so CR LF occurs only as the terminator.
//
// Receiving keeps one buffer per connection: every complete message (up to a
// CR LF) is handed on in arrival order and whatever follows the last CR LF is
// kept for the next fragment. So a message split over reads of any size is
// never lost, and a fragment cut inside a multi-byte character waits.

#include <QByteArray>
#include <QString>
#include <QVariantMap>
#include <optional>
#include <vector>

class FinderSyncMessage {
public:
    // A peer that never sends CR LF cannot grow the buffer without bound.
    static constexpr int kMaxPendingBytes = 1 << 20;

    // Appends fragment and returns the complete messages it finished, each
    // the text before a CR LF (empty parts are skipped).
    std::vector<QByteArray> feed(const QByteArray& fragment);
    QByteArray pending() const { return buffer_; }

    // True when bytes decode as UTF-8 text that ends with CR LF.
    static bool ifTheLastBlock(const QByteArray& bytes);

    // The message object of one part; nullopt (logged "json解析失败：…") when
    // it is not UTF-8 or not JSON, nullopt without a log when it is not an object.
    static std::optional<QVariantMap> dictionaryWithJsonString(const QByteArray& part);

    // Pretty-printed JSON of object (UTF-8), without the terminator.
    static QByteArray convertToJSONData(const QVariantMap& object);
    // The bytes sent for object: its JSON and CR LF.
    static QByteArray encode(const QVariantMap& object);

private:
    QByteArray buffer_;
};
