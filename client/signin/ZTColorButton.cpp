/*
 * Paints a button from a single current colour, background_, which the mouse handlers choose out
 * of four theme colours and the enabled flag. A left release ends in fire(), which queues
 * action(). The handlers replace those of QAbstractButton without calling them, so clicked() is
 * not emitted by mouse or keyboard; owners have to connect to action().
 */
#include "client/signin/ZTColorButton.h"

#include "client/signin/ZTThemeColors.h"
#include "platform/bundle/Bundle.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>

ZTColorButton::ZTColorButton(const Style& style, QWidget* parent) : QAbstractButton(parent), style_(style) {
    normal_ = ZTThemeColors::color(ZTThemeColors::Normal);
    over_ = ZTThemeColors::color(ZTThemeColors::MouseOver);
    down_ = ZTThemeColors::color(ZTThemeColors::Pressed);
    disabled_ = ZTThemeColors::color(ZTThemeColors::Disabled);
    // Without the flag a button counts as enabled whatever startsEnabled says; with it,
    // startsEnabled decides both the state and the first colour.
    bEnabled_ = style_.startsEnabled || !style_.hasEnabledFlag;
    background_ = bEnabled_ ? normal_ : disabled_;
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    setTitleKey(style_.titleKey);
}

void ZTColorButton::setBEnabledWithLook(bool enabled) {
    bEnabled_ = enabled;
    setBackground(enabled || !style_.hasEnabledFlag ? normal_ : disabled_);
}

void ZTColorButton::setTitleKey(const QString& key, const QColor& colour) {
    titleKey_ = key;
    titleColour_ = colour;
    setText(zt::bundle::localizedString(key, style_.titleTable));
    update();
}

void ZTColorButton::setBackground(const QColor& colour) {
    background_ = colour;
    update();
}

QSize ZTColorButton::sizeHint() const { return {226, 31}; }

void ZTColorButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), style_.cornerRadius, style_.cornerRadius);
    p.setClipPath(path);
    p.fillPath(path, background_);
    QFont f = font();
    f.setPointSizeF(13);
    f.setBold(style_.boldTitle);
    p.setFont(f);
    p.setPen(titleColour_);
    p.drawText(rect(), Qt::AlignCenter, text());
}

void ZTColorButton::enterEvent(QEnterEvent*) {
    if (style_.hasEnabledFlag) setBackground(bEnabled_ ? over_ : disabled_);
    else setBackground(over_);
}

void ZTColorButton::leaveEvent(QEvent*) {
    if (style_.hasEnabledFlag) setBackground(bEnabled_ ? normal_ : disabled_);
    else setBackground(normal_);
}

void ZTColorButton::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    if (style_.hasEnabledFlag) setBackground(bEnabled_ ? down_ : disabled_);
    else setBackground(down_);
}

// Left empty so that QAbstractButton's own press tracking does not run during a drag.
void ZTColorButton::mouseMoveEvent(QMouseEvent*) {}

void ZTColorButton::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    if (!style_.hasEnabledFlag) {
        setBackground(normal_);
        fire();
        return;
    }
    // The disabled colour appears even when the button fires, while bEnabled_ stays true. It lasts
    // until the owner sets a look or the mouse enters, leaves or presses again.
    setBackground(disabled_);
    if (!bEnabled_) return;
    if (!style_.busyKey.isEmpty()) setTitleKey(style_.busyKey, Qt::white);
    fire();
}

// Skips QAbstractButton's handler, so the space bar does not click; the key goes on to the parent.
void ZTColorButton::keyPressEvent(QKeyEvent* event) { QWidget::keyPressEvent(event); }

void ZTColorButton::fire() {
    // Queued so that the handler runs after the mouse event has returned. With this as context,
    // nothing is emitted if the button is destroyed first.
    QTimer::singleShot(0, this, [this] { emit action(); });
}
