#pragma once
// The flat progress bar of the uploading rows: a dark-grey outline around
// white, and a light-grey fill for the value (a percentage, 0..100) inset by
// 2 points left and right and 3 top and bottom.

#include <QColor>
#include <QProgressBar>
#include <QRect>

namespace zt::windows {

class ZTprogressView : public QProgressBar {
public:
    explicit ZTprogressView(QWidget* parent = nullptr);

    static const QColor kBezelColor;  // outline
    static const QColor kFillColor;   // progress

    // The fill rectangle for value in [minimum, maximum] on a bar of size;
    // empty when nothing is filled (value 0, or a width below the insets).
    static QRect progressRect(int value, int minimum, int maximum, const QSize& size);

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace zt::windows
