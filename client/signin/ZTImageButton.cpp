/*
 * Swaps one pixmap as the mouse enters, presses, releases and leaves, and stretches it over the
 * whole button. Images are loaded from the bundle at each change; none is kept besides the current
 * one.
 */
#include "client/signin/ZTImageButton.h"

#include "platform/bundle/Bundle.h"

#include <QMouseEvent>
#include <QPainter>
#include <QTimer>

QPixmap ZTImageButton::bundleImage(const QString& name) {
    // "ok.png" and "ok" both become "ok", tried as images/ok and then ok; the first path found
    // wins.
    const QString base = name.endsWith(QLatin1String(".png")) ? name.chopped(4) : name;
    for (const QString& candidate : {QStringLiteral("images/") + base, base}) {
        const QString path = zt::bundle::pathForResource(candidate, QStringLiteral("png"));
        if (!path.isEmpty()) return QPixmap(path);
    }
    return {};
}

ZTImageButton::ZTImageButton(const QString& normal, const QString& over, const QString& down, OnRelease onRelease,
                             QWidget* parent)
    : QAbstractButton(parent), normal_(normal), over_(over), down_(down), onRelease_(onRelease) {
    setAttribute(Qt::WA_Hover);
    show(normal_);
}

// This overload hides QWidget::show() in the class; it changes the image, not the visibility.
void ZTImageButton::show(const QString& name) {
    current_ = name;
    pixmap_ = bundleImage(name);
    update();
}

void ZTImageButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    if (!pixmap_.isNull()) p.drawPixmap(rect(), pixmap_);
    if (!text().isEmpty()) {
        p.setPen(titleColour_);
        p.drawText(rect(), Qt::AlignCenter, text());
    }
}

void ZTImageButton::enterEvent(QEnterEvent*) { show(over_); }
void ZTImageButton::leaveEvent(QEvent*) { show(normal_); }

void ZTImageButton::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) show(down_);
}

void ZTImageButton::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return;
    // With KeepImage the pressed image stays until the mouse next enters or leaves.
    if (onRelease_ == OnRelease::NormalImage) show(normal_);
    QTimer::singleShot(0, this, [this] { emit action(); });
}
