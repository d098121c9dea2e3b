/*
 * Builds a small black notice saying that the caches were cleared, and plays it once. The
 * constructor creates both labels first, because the set-up it then calls fills and sizes them.
 * fadeInOut() blocks its caller in a local event loop until the window is hidden again.
 */
#include "drive/windows/ZTSuccessClearCacheWindowController.h"

#include "platform/bundle/Bundle.h"

#include <QEventLoop>
#include <QFont>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPalette>
#include <QPixmap>
#include <QPropertyAnimation>
#include <QScreen>

namespace zt::windows {

ZTSuccessClearCacheWindowController::ZTSuccessClearCacheWindowController(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(20, 18, 20, 18);
    layout->setSpacing(12);
    imageSuccess_ = new QLabel(this);
    txtSuccessClearCache_ = new QLabel(this);
    layout->addWidget(imageSuccess_);
    layout->addWidget(txtSuccessClearCache_, 1);
    initialSuccessClearCacheWindow();
}

void ZTSuccessClearCacheWindowController::initialSuccessClearCacheWindow() {
    resize(kLayoutWidth, kLayoutHeight);
    // Centres the window at its full 260 by 72 size; without a primary screen it is not moved.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::black);
    palette.setColor(QPalette::WindowText, Qt::white);
    setPalette(palette);
    setAutoFillBackground(true);

    const QString icon = bundle::pathForResource(QStringLiteral("clearCachefinished"), QStringLiteral("png"));
    QPixmap image(icon);
    // An image that cannot be loaded becomes a transparent 36 by 36 square, so the text keeps its
    // place.
    if (image.isNull()) {
        image = QPixmap(36, 36);
        image.fill(Qt::transparent);
    }
    imageSuccess_->setPixmap(image.scaled(36, 36, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    imageSuccess_->setFixedSize(36, 36);

    const QString text =
        bundle::localizedString(QStringLiteral("缓存已清除完成"), QStringLiteral("ZTAlertClearCacheRemind"));
    txtSuccessClearCache_->setTextFormat(Qt::PlainText);
    txtSuccessClearCache_->setText(text);
    QFont font = txtSuccessClearCache_->font();
    font.setPixelSize(16);
    txtSuccessClearCache_->setFont(font);
    txtSuccessClearCache_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    txtSuccessClearCache_->setPalette(palette);

    // The two Chinese texts get a window of 260 - 55 = 205; the top left corner stays and the
    // right edge moves in.
    if (text == QStringLiteral("缓存已清除完成") || text == QStringLiteral("快取已清除完成")) {
        const QPoint origin = pos();
        resize(width() - 55, height());
        move(origin);
        update();
    }
}

void ZTSuccessClearCacheWindowController::fadeInOut() {
    setWindowOpacity(0.0);
    show();
    raise();
    activateWindow();
    QPropertyAnimation fade(this, "windowOpacity");
    fade.setDuration(kFadeMs);
    // The curve bends the time of the whole run, not of each half: InQuad reaches 0.5 at about
    // 0.707 of the duration, so full opacity comes near 2121 ms and the fade out takes the
    // remaining 879 ms.
    fade.setEasingCurve(QEasingCurve::InQuad);
    fade.setKeyValueAt(0.0, 0.0);
    fade.setKeyValueAt(0.5, 1.0);
    fade.setKeyValueAt(1.0, 0.0);
    QEventLoop loop;
    QObject::connect(&fade, &QPropertyAnimation::finished, &loop, &QEventLoop::quit);
    fade.start();
    loop.exec();
    hide();
}

}  // namespace zt::windows
