#pragma once
// Helpers for driving alerts offscreen.

#include "foundation/ui/ZTAlert.h"

#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QTest>
#include <functional>

namespace zt::test {

// Runs action on the next ZTAlert that is shown, from the event loop that shows
// it (the modal loop of runModal, for instance), then removes itself.
class OnAlertShown : public QObject {
public:
    explicit OnAlertShown(std::function<void(ZTAlert*)> action) : action_(std::move(action)) {
        qApp->installEventFilter(this);
    }
    ~OnAlertShown() override { qApp->removeEventFilter(this); }
    bool fired() const { return fired_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!fired_ && event->type() == QEvent::Show) {
            if (auto* alert = qobject_cast<ZTAlert*>(watched)) {
                fired_ = true;
                QPointer<ZTAlert> guard(alert);
                QTimer::singleShot(0, this, [this, guard] {
                    if (guard) action_(guard);
                });
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void(ZTAlert*)> action_;
    bool fired_ = false;
};

inline void clickButton(ZTAlert* alert, int index) {
    QTest::mouseClick(alert->buttons().at(index), Qt::LeftButton);
}

// Clicks the box's indicator (its left end; the box may be wider than its title).
inline void tick(QCheckBox* box) { QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2)); }

}  // namespace zt::test
