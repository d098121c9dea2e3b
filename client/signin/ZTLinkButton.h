/*
 * Base for the sign-in links: a derived class passes its colours and alignment, sets its text and
 * then calls sizeToFit, while owners connect to action() instead of clicked().
 */
#pragma once
// Borderless text links whose title colour follows the mouse; they fire on
// mouse-up (queued), wherever the release happens, through action().

#include <QAbstractButton>
#include <QColor>

class ZTLinkButton : public QAbstractButton {
    Q_OBJECT
public:
    ZTLinkButton(const QColor& normal, const QColor& over, const QColor& down, Qt::Alignment alignment,
                 QWidget* parent = nullptr);

    QColor titleColour() const { return colour_; }
    void setTitleColour(const QColor& colour);
    QColor colorNormal() const { return normal_; }
    QColor colorMouseEnter() const { return over_; }
    QColor colorMouseDown() const { return down_; }
    QSize sizeHint() const override;
    // Does not follow later text changes; call it again after setText.
    void sizeToFit() { resize(sizeHint()); }

signals:
    void action();

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    // Keeps QAbstractButton's drag tracking out, as the release handler does not depend on it.
    void mouseMoveEvent(QMouseEvent*) override {}

private:
    // colour_ is the one being drawn; the other three stay as constructed.
    QColor normal_, over_, down_, colour_;
    Qt::Alignment alignment_;
};
