/*
 * Shows the clear-cache reminder as a modal box and, separately, the notice that clearing
 * succeeded. The reminder only reports the user's choice; clearing and remembering the suppression
 * are left to the caller. Both use widgets and belong on the GUI thread.
 */
#include "drive/volume/tarnhold/ClearCacheWindows.h"

#include "drive/windows/ZTSuccessClearCacheWindowController.h"
#include "platform/bundle/Bundle.h"

#include <QApplication>
#include <QCheckBox>
#include <QFont>
#include <QMessageBox>
#include <QPushButton>

namespace tarnhold {

namespace {

const QString kTable = QStringLiteral("ZTAlertClearCacheRemind");

// The Chinese texts are themselves the lookup keys, so editing one also changes which table entry
// is found.
QString text(const char* key) { return zt::bundle::localizedString(QString::fromUtf8(key), kTable); }

}  // namespace

AppDelegate::ReminderAnswer showClearCacheReminder() {
    QMessageBox box;
    box.setIcon(QMessageBox::Information);
    box.setStyleSheet(QStringLiteral("QMessageBox { background: white; }"));
    box.setText(text("如果您使用的是公共电脑，建议您清除缓存，以保证数据安全"));
    QFont font = box.font();
    font.setPointSize(13);
    box.setFont(font);
    auto* suppress = new QCheckBox(text("下次不再提示"));
    // The box takes ownership of the checkbox, which therefore stays valid until the function
    // returns.
    box.setCheckBox(suppress);
    QPushButton* clear = box.addButton(text("清除缓存"), QMessageBox::AcceptRole);
    box.addButton(text("忽略"), QMessageBox::RejectRole);
    box.setDefaultButton(clear);
    box.raise();
    box.activateWindow();
    // Blocks in a nested event loop until the box closes, so other events are still handled
    // meanwhile.
    box.exec();
    AppDelegate::ReminderAnswer answer;
    answer.clearCache = box.clickedButton() == clear;
    // Read whichever button closed the box: ignoring with the box ticked gives clearCache false
    // and suppress true.
    answer.suppress = suppress->isChecked();
    return answer;
}

void fadeInOutSuccessClearCacheWindow() {
    zt::windows::ZTSuccessClearCacheWindowController notice;
    notice.fadeInOut();
}

}  // namespace tarnhold
