/*
 * Builds a tabbed window whose panes are created and filled in the constructor and then moved in
 * and out of viewCustom by buttonClicked(). User data comes from the record held by
 * btnChangePassword, the quota from a source function or the network call, and the clear-cache
 * flags from a store keyed by user id. Each entry of sources_ replaces one of these defaults, and
 * the accessors at the end pick between the two. The constructor selects no tab: the panes stay
 * hidden and the tab captions empty until the first buttonClicked().
 */
#include "client/shell/SettingWindowsController.h"

#include "client/signin/ZTThemeColors.h"
#include "foundation/ZTClearCacheInformation.h"
#include "foundation/ZTGlobeInformation.h"
#include "foundation/ZTNetworking.h"
#include "foundation/ui/ZTAlert.h"
#include "platform/bundle/Bundle.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFrame>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

namespace {

QString t(const char* key) { return zt::bundle::localizedString(QString::fromUtf8(key)); }

constexpr int kTabHeight = 40;
constexpr int kWidth = 480;

const QColor kGrey80 = ZTThemeColors::cmyk(0, 0, 0, 0.8);

// A label's text attributes: system font of the size, the colour, tail
// truncation for the line-break sets.
void setText(QLabel* label, const QString& text, int size, const QColor& colour, bool truncateTail = false) {
    // Eliding measures against label->width(), so a label needs its final geometry before it is
    // passed in with truncateTail; the constructor sets it before calling initialAccountView().
    label->setStyleSheet(QStringLiteral("color: %1; font-size: %2px;").arg(colour.name()).arg(size));
    label->setTextFormat(Qt::PlainText);
    if (truncateTail)
        label->setText(label->fontMetrics().elidedText(text, Qt::ElideRight, label->width()));
    else
        label->setText(text);
}

QString span(const QString& text, const QString& colour) {
    // The text is escaped because the label renders rich text: "<" must arrive as "&lt;" to be
    // shown. The two-argument arg() fills both places in one pass, so a "%1" inside the text is
    // left alone.
    return QStringLiteral("<span style=\"color:%1\">%2</span>").arg(colour, text.toHtmlEscaped());
}

QString textOf(const QVariant& v) {
    // Numbers held as doubles are written as whole numbers: 1.0 gives "1", the form
    // changePassowrds() compares pwdcontrol with.
    return v.typeId() == QMetaType::Double ? QString::number(v.toLongLong()) : v.toString();
}

// Ties a role id to the key of its localized name; roleText() translates the key at each call.
struct Role {
    const char* id;
    const char* key;
};
constexpr Role kRoles[] = {
    {"7dcfcc9c-ad02-11e8-aa06-000c29358ad6", "超级管理员"}, {"d2bd2082-ad03-11e8-aa06-000c29358ad6", "系统管理员"},
    {"d8998f72-ad03-11e8-aa06-000c29358ad6", "安全管理员"}, {"def246f2-ad03-11e8-aa06-000c29358ad6", "审计管理员"},
    {"e63e1c88-ad03-11e8-aa06-000c29358ad6", "组织管理员"}, {"f06ac18e-ad03-11e8-aa06-000c29358ad6", "组织审计员"},
    {"f58622b2-ad03-11e8-aa06-000c29358ad6", "共享审核员"}, {"fb648fac-ad03-11e8-aa06-000c29358ad6", "文档审核员"},
    {"01a78ac2-ad04-11e8-aa06-000c29358ad6", "定密审核员"},
};

// Read anew at each use, so a flag is looked up and stored under the account that is current at
// that moment.
QString currentUserID() { return ZTGlobeInformation::defaultGlobeInformation().account().userID(); }

}  // namespace

SettingWindowsController::SettingWindowsController() : SettingWindowsController(Sources()) {}

// The order matters: sources_ is set before btnChangePassword takes its user source from it, and
// the initial...View() calls come last because they write into widgets created above them.
SettingWindowsController::SettingWindowsController(Sources sources, QWidget* parent)
    : QWidget(parent, Qt::Window), sources_(std::move(sources)) {
    setObjectName(QStringLiteral("SettingWindowsController"));
    // Closing only hides the window; the filled panes and lastButtonIdentify_ are still there when
    // it is shown again.
    setAttribute(Qt::WA_DeleteOnClose, false);
    setWindowTitle(t("设置"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, ZTThemeColors::cmyk(0, 0, 0, 0.0196));
    setPalette(pal);

    auto tab = [this](const char* name, int x) {
        auto* b = new QPushButton(this);
        b->setObjectName(QString::fromLatin1(name));
        b->setFlat(true);
        // The buttons are 36 high in a 40 high strip, and underlineView takes y 37 to 39 below
        // them. At 80 wide and x 20, 100 and 180 they adjoin.
        b->setGeometry(x, 0, 80, kTabHeight - 4);
        connect(b, &QPushButton::clicked, this, [this, b] { buttonClicked(b); });
        return b;
    };
    btnAccount = tab("btnAccount", 20);
    btnAbout = tab("btnAbout", 100);
    btnGeneral = tab("btnGeneral", 180);
    btnGeneral->setFocusPolicy(Qt::NoFocus);

    viewCustom = new QWidget(this);
    viewCustom->setObjectName(QStringLiteral("viewCustom"));
    // The id selector keeps the white background and rounded corners off the panes that are later
    // placed inside.
    viewCustom->setStyleSheet(QStringLiteral("#viewCustom { background: white; border-radius: 3px; }"));
    viewCustom->setAttribute(Qt::WA_StyledBackground);

    // Panes, kept while not shown.
    viewAccount = new QWidget(this);
    // The pane sizes set here are what buttonClicked() later sizes viewCustom and the window to.
    viewAccount->setGeometry(0, 0, kWidth, 330);
    viewAbout = new QWidget(this);
    viewAbout->setGeometry(0, 0, kWidth, 180);
    viewGeneral = new QWidget(this);
    viewGeneral->setGeometry(0, 0, kWidth, 120);
    // Without an explicit hide, all three would appear together with the window, being its
    // children.
    for (QWidget* pane : {viewAccount, viewAbout, viewGeneral}) pane->hide();

    imageViewUser = new QLabel(viewAccount);
    imageViewUser->setGeometry(24, 24, 96, 96);
    // Creates one caption and value pair and stores both through the references. Rows are 32
    // apart: row 0 lies at y 24, row 5 at 184, and the progress bar takes the place of row 6 at
    // 216. A value keeps its "--" until real data replaces it.
    auto row = [this](int i, QLabel*& tip, QLabel*& value) {
        tip = new QLabel(viewAccount);
        tip->setGeometry(150, 24 + i * 32, 80, 24);
        value = new QLabel(QStringLiteral("--"), viewAccount);
        value->setGeometry(236, 24 + i * 32, 220, 24);
    };
    row(0, txtAccountTip, txtAccount);
    row(1, txtNameTip, txtName);
    row(2, txtRoletypesTip, txtRoletypes);
    row(3, txtMailTip, txtMail);
    row(4, txtDirectdepinfosTip, txtDirectdepinfos);
    row(5, txtRoomTip, txtRoom);
    progressIndicator = new QProgressBar(viewAccount);
    progressIndicator->setGeometry(236, 24 + 6 * 32, 220, 8);
    progressIndicator->setTextVisible(false);
    boxSeparator = new QFrame(viewAccount);
    boxSeparator->setFrameShape(QFrame::HLine);
    boxSeparator->setGeometry(24, 250, kWidth - 48, 1);
    boxContentSeparator = new QFrame(viewAccount);
    boxContentSeparator->setFrameShape(QFrame::VLine);
    boxContentSeparator->setGeometry(136, 24, 1, 200);
    // The button also serves as the holder of the user record: initialAccountView() and
    // changePassowrds() read it back through dicUserInfo().
    btnChangePassword = new ZTChangePasswordButton(viewAccount, sources_.userInfo);
    btnChangePassword->move(150, 270);
    connect(btnChangePassword, &QAbstractButton::clicked, this, [this] { changePassowrds(); });

    txtAppVersion = new QLabel(viewAbout);
    txtAppVersion->setGeometry(40, 30, 400, 24);
    txtAppTime = new QLabel(viewAbout);
    txtAppTime->setGeometry(40, 64, 400, 24);
    txtCopyright = new QLabel(viewAbout);
    txtCopyright->setGeometry(40, 130, 400, 24);

    btnCheckClearCache = new QCheckBox(viewGeneral);
    btnCheckClearCache->setGeometry(40, 40, 400, 28);
    // clicked is emitted for the user's clicks and not for setChecked(), so restoring the box in
    // buttonClicked() does not write the flags again.
    connect(btnCheckClearCache, &QCheckBox::clicked, this, [this] { clickClearCacheBtn(); });

    // Starts at the general pane's height, 120, which makes the window 160 high. The difference of
    // 40 is what buttonClicked() measures as the tab strip.
    viewCustom->setGeometry(0, kTabHeight, kWidth, viewGeneral->height());
    resize(kWidth, kTabHeight + viewCustom->height());

    underlineView = new QWidget(this);
    underlineView->setObjectName(QStringLiteral("underlineView"));
    underlineView->setGeometry(btnAccount->x(), kTabHeight - 3, btnAccount->width(), 3);
    underlineView->setStyleSheet(
        QStringLiteral("background: %1;").arg(ZTThemeColors::color(ZTThemeColors::Normal).name()));
    underlineView->setAttribute(Qt::WA_StyledBackground);

    // This call also asks for the quota when a user record exists, and the constructor does not go
    // on until that answer is there.
    initialAccountView();
    initialAboutView();
    initialGeneralView();
}

QString SettingWindowsController::roleText(const QVariantList& roleinfos) {
    QStringList parts;
    for (const QVariant& r : roleinfos) {
        const QVariantMap role = r.toMap();
        const QString id = role.value(QStringLiteral("id")).toString();
        QString name = role.value(QStringLiteral("name")).toString();
        // A known id overrides the name delivered with the role; an unknown id without a name adds
        // an empty part. An empty list still yields the closing entry.
        for (const Role& known : kRoles)
            if (id == QLatin1String(known.id)) name = t(known.key);
        parts << name;
    }
    parts << t("普通用户");
    return parts.join(QLatin1Char(','));
}

// Sums all entries before converting to GiB. Entries of 5 and 3 GiB with 1 GiB used in each give
// total 8, used 2, *percent 25 and the numbers "2.00" and "8.00". Missing values count as 0, and
// percent must not be null, since both paths write it.
QString SettingWindowsController::quotaText(const QVariantMap& answer, double* percent) {
    double quota = 0, used = 0;
    for (const QVariant& v : answer.value(QStringLiteral("quotainfos")).toList()) {
        quota += v.toMap().value(QStringLiteral("quota")).toDouble();
        used += v.toMap().value(QStringLiteral("used")).toDouble();
    }
    constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
    const double total = quota / kGiB, usedG = used / kGiB;
    // Guards the division below, which would otherwise hand NaN or infinity to the integer
    // rounding in initialProgressIndicator().
    if (total == 0) {
        *percent = 0;
        return t("已使用0.00G/共0.00G");
    }
    *percent = usedG / total * 100;
    // The table's pattern takes two "%.2f", filled in order.
    QString text = t("已使用%.2fG/共%.2fG");
    // Each replacement removes the first remaining "%.2f" (4 characters), so the next search finds
    // the following one. A translation with fewer places ends the loop early.
    for (const double v : {usedG, total}) {
        const int at = text.indexOf(QLatin1String("%.2f"));
        if (at < 0) break;
        text.replace(at, 4, QString::number(v, 'f', 2));
    }
    return text;
}

void SettingWindowsController::initialAccountView() {
    boxSeparator->setStyleSheet(QStringLiteral("color: %1;").arg(ZTThemeColors::cmyk(0, 0, 0, 0.3216).name()));
    boxContentSeparator->setStyleSheet(QStringLiteral("color: %1;").arg(ZTThemeColors::cmyk(0, 0, 0, 0.2588).name()));
    const QString image = zt::bundle::pathForResource(QStringLiteral("SettingUser"), QStringLiteral("png"));
    const QString fallback = zt::bundle::pathForResource(QStringLiteral("logo"), QStringLiteral("png"));
    imageViewUser->setPixmap(QPixmap(image.isEmpty() ? fallback : image)
                                 .scaled(96, 96, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    setText(txtAccountTip, t("账号"), 12, kGrey80);
    setText(txtNameTip, t("显示名"), 12, kGrey80);
    setText(txtRoletypesTip, t("用户角色"), 12, kGrey80);
    setText(txtMailTip, t("邮箱"), 12, kGrey80);
    setText(txtRoomTip, t("配额空间"), 12, kGrey80);
    setText(txtDirectdepinfosTip, t("直属部门"), 12, kGrey80);

    const QVariantMap u = btnChangePassword->dicUserInfo();
    // Without a user record the value labels keep their "--" and no quota is requested.
    if (u.isEmpty()) return;
    setText(txtAccount, textOf(u.value(QStringLiteral("account"))), 12, kGrey80);
    const QString name = textOf(u.value(QStringLiteral("name")));
    setText(txtName, name, 12, kGrey80, true);
    // The label may show a shortened name, so the tooltip carries the full one; the roles line
    // does the same.
    txtName->setToolTip(name);
    const QString mail = textOf(u.value(QStringLiteral("mail")));
    setText(txtMail, mail.isEmpty() ? QStringLiteral("--") : mail, 12, kGrey80);
    const QString roles = roleText(u.value(QStringLiteral("roleinfos")).toList());
    setText(txtRoletypes, roles, 12, kGrey80, true);
    txtRoletypes->setToolTip(roles);
    for (const QVariant& d : u.value(QStringLiteral("directdepinfos")).toList())
        setText(txtDirectdepinfos, textOf(d.toMap().value(QStringLiteral("name"))), 12, kGrey80);
    initialProgressIndicator();
}

// A missing answer leaves "--" in txtRoom and the bar without a value. Otherwise the share is
// rounded to the nearest whole: 24.6 becomes int(25.1), which is 25.
void SettingWindowsController::initialProgressIndicator() {
    progressIndicator->setRange(0, 100);
    const std::optional<QVariantMap> answer =
        sources_.quota ? sources_.quota() : ZTNetworking::sharedNetworking().requestQuota();
    if (!answer) return;
    double percent = 0;
    setText(txtRoom, quotaText(*answer, &percent), 12, kGrey80);
    progressIndicator->setValue(int(percent + 0.5));
}

void SettingWindowsController::initialAboutView() {
    // Read once, so the application's property has to be set before this window is constructed.
    const QString release = QCoreApplication::instance()->property("Releasetime").toString();
    txtAppVersion->setTextFormat(Qt::RichText);
    txtAppVersion->setStyleSheet(QStringLiteral("font-size: 13px;"));
    txtAppVersion->setText(span(t("当前版本"), QStringLiteral("#868686")) +
                           span(QCoreApplication::applicationVersion(), QStringLiteral("#505050")));
    txtAppTime->setTextFormat(Qt::RichText);
    txtAppTime->setStyleSheet(QStringLiteral("font-size: 13px;"));
    txtAppTime->setText(span(t("发布时间"), QStringLiteral("#868686")) +
                        span(release.isEmpty() ? QStringLiteral("--") : release, QStringLiteral("#505050")));
    setText(txtCopyright, t("Copyright"), 12, QColor(QStringLiteral("#868686")));
}

void SettingWindowsController::initialGeneralView() { btnCheckClearCache->setText(t("注销或退出时，自动清除所有缓存")); }

// Swaps panes by changing their parent: the shown pane goes back to the window, hidden, and the
// chosen one moves into viewCustom. A click on the current tab returns early. Any button other
// than account and about selects the general pane.
void SettingWindowsController::buttonClicked(QPushButton* sender) {
    if (!sender || sender == lastButtonIdentify_) return;
    lastButtonIdentify_ = sender;
    for (QWidget* child : viewCustom->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        child->hide();
        child->setParent(this);
    }
    // Must be measured before viewCustom is resized. From the initial 160 and 120 it is 40, so the
    // about pane of 180 gives a window height of 220.
    const int chrome = height() - viewCustom->height();
    QWidget* pane = sender == btnAccount ? viewAccount : sender == btnAbout ? viewAbout : viewGeneral;
    viewCustom->resize(pane->width(), pane->height());
    setFixedSize(pane->width(), chrome + pane->height());
    pane->setParent(viewCustom);
    pane->move(0, 0);
    // setParent() leaves a widget hidden, so the pane has to be shown after it has moved.
    pane->show();
    const QString red = ZTThemeColors::color(ZTThemeColors::Normal).name();
    for (auto [button, key] : {std::pair{btnAccount, "账户"}, std::pair{btnAbout, "关于"}, std::pair{btnGeneral, "常用"}}) {
        button->setText(t(key));
        button->setStyleSheet(QStringLiteral("font-size: 13px; color: %1;")
                                  .arg(button == sender ? red : QStringLiteral("black")));
    }
    if (sender == btnGeneral && clearCache().clearCacheSettingWindowFlag(currentUserID()))
        btnCheckClearCache->setChecked(true);
    underlineView->move(sender->x(), underlineView->y());
    underlineView->raise();
}

// Discards an open password window, then either explains that changing is not allowed (pwdcontrol
// "1") or opens a new one. Both outcomes are queued with a zero timer, so they run after the click
// handler has returned. The timers have this window as context and are dropped if it is destroyed
// first.
void SettingWindowsController::changePassowrds() {
    QPointer<ZTChangePasswordController>& controller = passwordController();
    if (controller) {
        controller->close();
        controller->deleteLater();
        // deleteLater() only destroys the object later, so the pointer is cleared now; otherwise
        // the queued call would find the old window and show it again. As a reference, it also
        // clears the pointer supplied in sources_.
        controller = nullptr;
    }
    QPointer<SettingWindowsController> self(this);
    if (textOf(btnChangePassword->dicUserInfo().value(QStringLiteral("pwdcontrol"))) == QLatin1String("1")) {
        QTimer::singleShot(0, this, [] {
            auto alert = ZTAlert::alertWithError(
                zt::Error::withTexts(QStringLiteral("com.zentrove.client"), 1000, t("pwdcontrolInfo")));
            alert->addButtonWithTitle(t("OK"));
            alert->runModal();
        });
        return;
    }
    QTimer::singleShot(0, this, [self] {
        if (!self) return;
        QPointer<ZTChangePasswordController>& c = self->passwordController();
        // Two clicks may queue two calls before either runs; the second then finds the window made
        // by the first and only shows it.
        if (!c) c = new ZTChangePasswordController();
        c->showWindow();
    });
}

void SettingWindowsController::clickClearCacheBtn() {
    const QString uid = currentUserID();
    // The box already has its new state when clicked arrives. Checking it also resets the show
    // flag, while unchecking leaves that flag untouched.
    if (btnCheckClearCache->isChecked()) {
        clearCache().updateClearCacheSettingWindowFlag(true, uid);
        clearCache().updateClearCacheShowFlag(false, uid);
    } else {
        clearCache().updateClearCacheSettingWindowFlag(false, uid);
    }
}

ZTClearCacheInformation& SettingWindowsController::clearCache() const {
    // The supplied object is not owned and has to outlive this window.
    return sources_.clearCache ? *sources_.clearCache : ZTClearCacheInformation::defaultClearCacheInformation();
}

QPointer<ZTChangePasswordController>& SettingWindowsController::passwordController() {
    // Returns the QPointer itself, not a copy, so creating or clearing the password window is seen
    // by whoever supplied the pointer.
    return sources_.passwordController ? *sources_.passwordController : ownPasswordController_;
}
