#pragma once
// Framing of the search socket: each message is one JSON object with no
// terminator, so a reader cuts the byte stream at the end of each complete
// top-level object, found by a scanner that knows strings and their escapes.
// One instance per connection: messages that arrive together in one read are
// each handed on, a message split over reads waits for its rest, and bytes
// before an object's "{" are dropped, so junk never holds back what follows.

#include <QByteArray>
#include <QVariantMap>
#include <optional>
#include <vector>

class SearchSocketMessage {
public:
    // Bytes of one unfinished object kept at most; beyond that they are dropped.
    static constexpr qsizetype kMaxPendingBytes = 1 << 20;

    // Appends fragment and returns the complete objects it finished, in order,
    // each as its bytes (not yet parsed).
    std::vector<QByteArray> feed(const QByteArray& fragment);
    QByteArray pending() const { return buffer_; }

    // The message of one object's bytes; none (logged) when it is no valid
    // JSON object.
    static std::optional<QVariantMap> parse(const QByteArray& object);

private:
    QByteArray buffer_;
    // Scanner state over buffer_ from scanned_ on, kept between fragments.
    qsizetype scanned_ = 0;
    int depth_ = 0;
    bool inString_ = false;
    bool escaped_ = false;
};
