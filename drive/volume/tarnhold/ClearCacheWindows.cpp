#include "drive/volume/tarnhold/ClearCacheWindows.h"

#include "platform/bundle/Bundle.h"

#include <QApplication>
#include <QCheckBox>
#include <QEventLoop>
#include <QFont>
#include <QLabel>
#include <QMessageBox>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

namespace tarnhold {

namespace {

const QString kTable = QStringLiteral("ZTAlertClearCacheRemind");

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
    box.setCheckBox(suppress);
    QPushButton* clear = box.addButton(text("清除缓存"), QMessageBox::AcceptRole);
    box.addButton(text("忽略"), QMessageBox::RejectRole);
    box.setDefaultButton(clear);
    box.raise();
    box.activateWindow();
    box.exec();
    AppDelegate::ReminderAnswer answer;
    answer.clearCache = box.clickedButton() == clear;
    answer.suppress = suppress->isChecked();
    return answer;
}

void fadeInOutSuccessClearCacheWindow() {
    QWidget window(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool);
    window.setStyleSheet(QStringLiteral("background: black; color: white;"));
    auto* layout = new QVBoxLayout(&window);
    auto* image = new QLabel;
    const QString icon = zt::bundle::pathForResource(QStringLiteral("clearCachefinished"), QStringLiteral("png"));
    if (!icon.isEmpty()) image->setPixmap(QPixmap(icon));
    image->setAlignment(Qt::AlignCenter);
    layout->addWidget(image);
    auto* label = new QLabel(text("缓存已清除完成"));
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
    window.resize(240, 160);
    window.setWindowOpacity(0.0);
    window.show();
    window.raise();

    // One animation: fade in over the first half, out over the second.
    QPropertyAnimation fade(&window, "windowOpacity");
    fade.setDuration(3000);
    fade.setEasingCurve(QEasingCurve::InQuad);
    fade.setKeyValueAt(0.0, 0.0);
    fade.setKeyValueAt(0.5, 1.0);
    fade.setKeyValueAt(1.0, 0.0);
    QEventLoop loop;
    QObject::connect(&fade, &QPropertyAnimation::finished, &loop, &QEventLoop::quit);
    fade.start();
    loop.exec();
}

}  // namespace tarnhold
