/*
 * Flips the agreement box on a left-button release and tells the in-process notification centre
 * which state it now has.
 */
#include "client/signin/ZTReadProcotolButton.h"

#include "platform/notify/NotificationCenter.h"

#include <QKeyEvent>
#include <QMouseEvent>

void ZTReadProcotolButton::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    // The flip comes first, so the name posted below and any observer reading isChecked() reflect
    // the new state.
    setChecked(!isChecked());
    zt::notify::NotificationCenter::defaultCenter().post(isChecked() ? QStringLiteral("NotificationAlreadyReadUserProcotol")
                                                                     : QStringLiteral("NotificationNotReadUserProcotol"));
}

void ZTReadProcotolButton::keyPressEvent(QKeyEvent* event) {
    // Space would toggle through Qt's own path and post nothing.
    if (event->key() == Qt::Key_Space) return;
    QCheckBox::keyPressEvent(event);
}
