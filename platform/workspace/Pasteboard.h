#pragma once
// The general pasteboard: the desktop clipboard through QClipboard. It needs
// a QGuiApplication (or QApplication); without one every call fails with
// ENOTSUP and a log line. Callable from any thread: the work is done on the
// main thread, and a caller elsewhere waits for it.

#include "platform/core/Error.h"

#include <QString>
#include <QUrl>
#include <optional>

namespace zt::workspace {

// Replaces the clipboard with plain text.
bool setPasteboardText(const QString& text, Error* error = nullptr);

// Replaces the clipboard with a link: rich text (an HTML anchor with title as
// its text), the URL, and the URL as plain text for programs without rich text.
bool setPasteboardLink(const QUrl& url, const QString& title, Error* error = nullptr);

// Replaces the clipboard with a link whose address and text are given as
// they stand: HTML (both escaped), RTF (a hyperlink field, "text/rtf") and
// the text as plain text. EINVAL when href holds a quote or a control character.
bool setPasteboardRichLink(const QString& href, const QString& text, Error* error = nullptr);

// The clipboard's plain text; none without a QGuiApplication.
std::optional<QString> pasteboardText(Error* error = nullptr);

}  // namespace zt::workspace
