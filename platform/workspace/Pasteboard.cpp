#include "platform/workspace/Pasteboard.h"

#include "platform/dispatch/Dispatch.h"
#include "platform/log/Log.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace zt::workspace {

namespace {

// Runs work on the main thread with the clipboard; false without a GUI application.
bool withClipboard(const std::function<void(QClipboard*)>& work, Error* error) {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        log::line(QStringLiteral("workspace: no pasteboard without a graphical application"));
        setError(error, Error::withTexts(kPOSIXErrorDomain, ENOTSUP, QStringLiteral("no pasteboard available")));
        return false;
    }
    dispatch::mainQueue().sync([&] { work(QGuiApplication::clipboard()); });
    return true;
}

}  // namespace

bool setPasteboardText(const QString& text, Error* error) {
    return withClipboard([&](QClipboard* clipboard) { clipboard->setText(text); }, error);
}

bool setPasteboardLink(const QUrl& url, const QString& title, Error* error) {
    if (!url.isValid()) {
        setError(error, Error::withTexts(kPOSIXErrorDomain, EINVAL, QStringLiteral("invalid link")));
        return false;
    }
    const QString href = url.toString(QUrl::FullyEncoded);
    return withClipboard(
        [&](QClipboard* clipboard) {
            auto* data = new QMimeData;
            const QString text = title.isEmpty() ? href : title;
            data->setHtml(QStringLiteral("<a href=\"%1\">%2</a>").arg(href.toHtmlEscaped(), text.toHtmlEscaped()));
            data->setUrls({url});
            data->setText(href);
            clipboard->setMimeData(data);  // the clipboard owns it
        },
        error);
}

std::optional<QString> pasteboardText(Error* error) {
    QString text;
    if (!withClipboard([&](QClipboard* clipboard) { text = clipboard->text(); }, error)) return std::nullopt;
    return text;
}

}  // namespace zt::workspace
