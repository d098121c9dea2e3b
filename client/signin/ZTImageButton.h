#pragma once
// Borderless image buttons: the image follows the mouse (normal, mouse over,
// pressed); an optional title is drawn centred. They fire on mouse-up (queued)
// through action(). A missing image draws nothing but the title.

#include <QAbstractButton>
#include <QColor>
#include <QPixmap>

class ZTImageButton : public QAbstractButton {
    Q_OBJECT
public:
    enum class OnRelease { NormalImage, KeepImage };
    ZTImageButton(const QString& normal, const QString& over, const QString& down, OnRelease onRelease,
                  QWidget* parent = nullptr);
    QString currentImage() const { return current_; }
    void setTitleColour(const QColor& c) { titleColour_ = c; update(); }

    // The bundle image of that name ("x" or "x.png", in images/ or at the top).
    static QPixmap bundleImage(const QString& name);

signals:
    void action();

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override {}

private:
    void show(const QString& name);
    QString normal_, over_, down_, current_;
    OnRelease onRelease_;
    QPixmap pixmap_;
    QColor titleColour_ = Qt::black;
};
