#pragma once
// The coloured push buttons of the sign-in windows: a rounded, clipped fill
// that follows the mouse, a centred title, and an enabled flag of their own
// (bEnabled, independent of QWidget's). They fire on mouse-up wherever the
// release happens, queued to the next pass of the event loop, through the
// signal action(); Qt's own click tracking never runs. bEnabled stays as it
// is after firing: owners guard their own re-entry.

#include <QAbstractButton>
#include <QColor>
#include <QString>

class ZTColorButton : public QAbstractButton {
    Q_OBJECT
public:
    struct Style {
        QString titleKey;    // looked up in titleTable at set-up
        QString titleTable;
        QString busyKey;     // title on firing; empty = unchanged
        qreal cornerRadius = 3;
        bool boldTitle = true;
        bool startsEnabled = false;
        bool hasEnabledFlag = true;  // false: always fires, no disabled look
    };

    ZTColorButton(const Style& style, QWidget* parent = nullptr);

    bool bEnabled() const { return bEnabled_; }
    void setBEnabled(bool enabled) { bEnabled_ = enabled; }
    // bEnabled with its look: the normal colour, or the disabled one.
    void setBEnabledWithLook(bool enabled);

    // The title: key looked up in the style's table, drawn in colour.
    void setTitleKey(const QString& key, const QColor& colour = Qt::white);
    QString titleKey() const { return titleKey_; }

    QColor background() const { return background_; }
    void setBackground(const QColor& colour);

    QColor colorNormal() const { return normal_; }
    QColor colorMouseEnter() const { return over_; }
    QColor colorMouseDown() const { return down_; }
    QColor colorDisable() const { return disabled_; }

    QSize sizeHint() const override;

signals:
    void action();

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void fire();

    Style style_;
    bool bEnabled_ = false;
    QColor normal_, over_, down_, disabled_;
    QColor background_;
    QColor titleColour_ = Qt::white;
    QString titleKey_;
};
