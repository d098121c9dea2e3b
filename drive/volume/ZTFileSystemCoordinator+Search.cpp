// The search socket and the link search.
#include "drive/store/ZTItemManager.h"
#include "drive/volume/SearchSocketMessage.h"
#include "drive/volume/ServiceController.h"
#include "drive/volume/ZTFileSystemCoordinator.h"
#include "foundation/ZTAlertPresenter.h"
#include "foundation/ZTNetworking.h"
#include "platform/log/Log.h"
#include "platform/workspace/DesktopOpen.h"

#include <QUrl>

using namespace zt;

namespace {

// Each name is a JSON key of one message. handleSearchMessage() tests them in a fixed order, so a
// message that holds several is handled once, by the first match.
const QString kAppEvent = QStringLiteral("AppEvent");
const QString kRightService = QStringLiteral("RightService");
const QString kStatusBarSearching = QStringLiteral("StatusBarSearching");

// The characters a URL query keeps as they are, besides letters and digits.
const QByteArray kQueryAllowed = "!$&'()*+,-./:;=?@_~";

void invalidLinkAlert() { presentAlert(AlertRequest::plainAlert(QStringLiteral("提示"), QStringLiteral("链接地址无效"))); }
void deadLinkAlert() { presentAlert(AlertRequest::plainAlert(QStringLiteral("无法打开"), QStringLiteral("链接地址已失效"))); }

// Takes off one slash at most: "a/b//" becomes "a/b/", and a text that ends otherwise comes back
// unchanged.
QString withoutOneTrailingSlash(QString text) {
    if (text.endsWith(QLatin1Char('/'))) text.chop(1);
    return text;
}

bool isWebLink(const QString& trimmed) {
    return trimmed.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
           trimmed.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
}

}  // namespace

void ZTFileSystemCoordinator::serverDidReceive(const QByteArray& fragment, const QString& clientId) {
    std::shared_ptr<SearchSocketMessage> framing;
    {
        // The lock covers just the map. Handling a message may call the server and take long, so
        // it runs unlocked on a shared reference, which also keeps the framing alive if
        // serverDidDisconnect() erases the entry meanwhile.
        std::lock_guard l(socketMutex_);
        auto& slot = dataSocket_[clientId];
        if (!slot) slot = std::make_shared<SearchSocketMessage>();
        framing = slot;
    }
    // Only this connection's reader thread feeds its framing.
    for (const QByteArray& object : framing->feed(fragment)) {
        const auto message = SearchSocketMessage::parse(object);
        // One fragment can complete no object, one or several; an object that does not parse is
        // skipped and the next still gets its turn.
        if (!message) continue;
        bSocketDataComplete_ = true;
        handleSearchMessage(*message);
        bSocketDataComplete_ = false;
    }
}

void ZTFileSystemCoordinator::serverDidDisconnect(const QString& clientId) {
    std::lock_guard l(socketMutex_);
    // Bytes of an unfinished message go with the entry, unless a running serverDidReceive() still
    // holds the framing.
    dataSocket_.erase(clientId);
}

void ZTFileSystemCoordinator::handleSearchMessage(const QVariantMap& message) {
    // Tells a missing or non-string value (nullopt) from an empty string, so that a number or an
    // object is not converted to text.
    const auto textOf = [&](const QString& key) -> std::optional<QString> {
        const QVariant v = message.value(key);
        if (v.typeId() != QMetaType::QString) return std::nullopt;
        return v.toString();
    };
    // This key goes first, and its text skips the web-link and prefix tests below. A value that is
    // not a string ends the message; the other keys are not tried.
    if (message.contains(kAppEvent)) {
        const auto text = textOf(kAppEvent);
        if (!text) return;
        searchFile(withoutOneTrailingSlash(*text).trimmed());
        return;
    }
    const QString key = message.contains(kStatusBarSearching) ? kStatusBarSearching
                        : message.contains(kRightService)     ? kRightService
                                                              : QString();
    if (key.isEmpty()) return;
    const auto text = textOf(key);
    if (!text) return;

    // Only a text that is an http or https address goes to the browser: a
    // text that merely holds one would reach the handler of its own scheme.
    const QString trimmed = text->trimmed();
    if (isWebLink(trimmed)) {
        // Blanks become %20 and non-ASCII characters their UTF-8 escapes, so the encoded bytes are
        // pure ASCII and fromLatin1() loses nothing.
        const QUrl url(QString::fromLatin1(QUrl::toPercentEncoding(trimmed, kQueryAllowed)));
        if (options_.openURL) {
            options_.openURL(url);
        } else {
            Error e;
            if (!workspace::openURL(url, &e)) log::line(QStringLiteral("search socket: link not opened: %1").arg(e.toString()));
        }
        return;
    }
    const QString prefix = networking_->internalLinkPrefix();
    // The empty test is needed because every text contains the empty string: without it, an
    // unknown prefix would let any text through as an internal link.
    if (prefix.isEmpty() || !text->contains(prefix, Qt::CaseInsensitive)) {
        invalidLinkAlert();
        return;
    }
    // A bare prefix names no document, whatever the prefix's length.
    const QString link = withoutOneTrailingSlash(*text).trimmed().normalized(QString::NormalizationForm_C);
    // With a 20-character prefix that ends in a slash, the bare prefix has been cut to 19
    // characters here, hence "less or equal" and not just "equal".
    if (link.size() <= prefix.size()) {
        invalidLinkAlert();
        return;
    }
    searchFile(link);
}

QString ZTFileSystemCoordinator::mountPath() const {
    return options_.mountPath.isEmpty() ? ServiceController::configuredMountPath() : options_.mountPath;
}

// Works in two halves: the server calls block the calling thread, then the tree lookup and the
// listings run on the main queue.
void ZTFileSystemCoordinator::searchFile(const QString& link) {
    QString namePath = link;
    const QString prefix = networking_->internalLinkPrefix();
    // A text without the prefix stays as it is, so a plain name path is accepted too.
    if (!prefix.isEmpty()) namePath.remove(prefix, Qt::CaseInsensitive);

    Error error;
    const auto info = networking_->getInfoByPath(namePath, &error);
    if (!info) return;
    // An answer with an error code means a dead link and is told to the user; a call that gave no
    // answer ends the search above without an alert.
    if (info->contains(QStringLiteral("errcode"))) {
        deadLinkAlert();
        return;
    }
    const auto space = networking_->getDocType(info->value(QStringLiteral("docid")).toString());
    const auto folder =
        space ? ZTNetworking::getDocTypePath(space->value(QStringLiteral("doctype")).toLongLong()) : std::nullopt;
    // Covers both cases: no answer about the document's space, and a space type that maps to no
    // folder.
    if (!folder) {
        log::line(QStringLiteral("link search: the document's space has no folder on the volume"));
        return;
    }
    // Folder "Team" and name path "plans/a.txt" give "/Team/plans/a.txt".
    const QString displayPath = QLatin1Char('/') + *folder + QLatin1Char('/') + namePath;
    std::weak_ptr<Sweeps> alive = sweeps_;
    dispatch::mainQueue().async([this, alive, displayPath] {
        // Held like a sweep: a destruction waits for it, and after one it does nothing.
        const auto sweeps = alive.lock();
        if (!sweeps) return;
        // The destructor sets ended under this same mutex, so the coordinator cannot go away
        // during the listings below. Timer sweeps wait as long, and nothing called from here may
        // take this lock again.
        std::lock_guard l(sweeps->mutex);
        if (sweeps->ended) return;
        if (!showFileNameTooLongLogByPath(displayPath)) return;
        if (!itemManager_) return;
        if (!itemManager_->itemWithDisplayPath(displayPath)) {
            // Top down: a folder's children are known once it was listed.
            Error ignored;
            listDirectoryAtPath(QStringLiteral("/"), &ignored);
            const QStringList parts = displayPath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
            QString ancestor;
            // Stops before the last part, which is the item itself: for "/Team/plans/a.txt" it
            // lists "/Team" and "/Team/plans". Failures are ignored because the lookup that
            // follows decides.
            for (int i = 0; i + 1 < parts.size(); ++i) {
                ancestor += QLatin1Char('/') + parts[i];
                listDirectoryAtPath(ancestor, &ignored);
            }
        }
        const ZTItemPtr item = itemManager_->itemWithDisplayPath(displayPath);
        if (!item) {
            log::line(QStringLiteral("link search: %1 is not on the volume").arg(displayPath));
            return;
        }
        // Uses the item's own path, not the one built from the link: lookups ignore case and
        // normalization, so the two spellings may differ.
        selectZTFile(mountPath() + item->displayPath());
    });
}

void ZTFileSystemCoordinator::selectZTFile(const QString& fullPath) {
    // Copied so that the queued job never touches the coordinator, which may be gone when it runs.
    const auto reveal = options_.reveal;
    dispatch::globalQueue().async([reveal, fullPath] {
        if (reveal) {
            reveal(fullPath);
            return;
        }
        Error e;
        if (!workspace::revealInFileManager({fullPath}, &e))
            log::line(QStringLiteral("link search: %1 not revealed: %2").arg(fullPath, e.toString()));
    });
}

void ZTFileSystemCoordinator::createConflictFile(const ZTItemPtr& item) { uploadFile1(item); }
