/*
 * Puts text or links on the desktop clipboard and reads plain text back. Each public function
 * hands a lambda to withClipboard, which first demands a graphical application and then runs the
 * lambda synchronously on the main queue, so the lambdas may capture the caller's arguments and
 * locals by reference. Links are checked before that step, so a rejected link leaves the clipboard
 * as it was. The link setters offer several formats in one QMimeData, and the program that pastes
 * picks the one it understands.
 */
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
    // The cast also fails when no application object exists at all, since qobject_cast of null
    // gives null; a console-only QCoreApplication is refused the same way.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        log::line(QStringLiteral("workspace: no pasteboard without a graphical application"));
        setError(error, Error::withTexts(kPOSIXErrorDomain, ENOTSUP, QStringLiteral("no pasteboard available")));
        return false;
    }
    dispatch::mainQueue().sync([&] { work(QGuiApplication::clipboard()); });
    return true;
}

// RTF text: the three special characters escaped, non-ASCII as \uN? (UTF-16 units).
QByteArray rtfEscaped(const QString& text) {
    QByteArray out;
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (u == '\\' || u == '{' || u == '}') {
            out += '\\';
            out += char(u);
        } else if (u >= 0x20 && u < 0x80) {
            out += char(u);
        } else {
            out += "\\u" + QByteArray::number(qint16(u)) + '?';
        }
    }
    return out;
}

}  // namespace

bool setPasteboardRichLink(const QString& href, const QString& text, Error* error) {
    // The RTF field below puts href between plain double quotes, and rtfEscaped leaves a quote as
    // it is, so a quote inside href would end the address early.
    for (const QChar c : href) {
        if (c == QLatin1Char('"') || c.unicode() < 0x20 || c.unicode() == 0x7f) {
            setError(error, Error::withTexts(kPOSIXErrorDomain, EINVAL, QStringLiteral("invalid link")));
            return false;
        }
    }
    return withClipboard(
        [&](QClipboard* clipboard) {
            auto* data = new QMimeData;
            data->setHtml(QStringLiteral("<HTML><BODY><a href=\"%1\" class=\"link\" style=\"white-space:pre\">%2</a>"
                                         "</BODY></HTML>")
                              .arg(href.toHtmlEscaped(), text.toHtmlEscaped()));
            data->setData(QStringLiteral("text/rtf"), "{\\rtf1\\ansi{\\field{\\*\\fldinst{HYPERLINK \"" +
                                                          rtfEscaped(href) + "\"}}{\\fldrslt{" + rtfEscaped(text) +
                                                          "}}}}");
            data->setText(text);
            clipboard->setMimeData(data);  // the clipboard owns it
        },
        error);
}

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
            // An empty title would leave an anchor with nothing to click, so the address doubles
            // as the visible text.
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
    // An empty clipboard gives an empty string, not nullopt; nullopt means the clipboard could not
    // be reached.
    if (!withClipboard([&](QClipboard* clipboard) { text = clipboard->text(); }, error)) return std::nullopt;
    return text;
}

}  // namespace zt::workspace
