/*
 * Builds alert dialogs from errors, texts or a path, runs them modally and reports the pressed
 * button as a response code. The constructor lays out the fixed parts and hides the optional ones;
 * the factories then fill in texts, add buttons and may place an accessory widget. Clicks and a
 * permitted Escape both end in finishWith(), which stores the code that runModal() returns or the
 * sheet's handler receives. Link clicks go through openURL(), whose opener is shared by the whole
 * process.
 */
#include "foundation/ui/ZTAlert.h"

#include "foundation/ui/Theme.h"
#include "foundation/ui/ZTAlertViewController.h"
#include "platform/bundle/Bundle.h"
#include "platform/log/Log.h"

#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace {

const QString kClearCacheRemindTable = QStringLiteral("ZTAlertClearCacheRemind");
const QString kZTErrorTable = QStringLiteral("ZTError");

const QString kOKKey = QStringLiteral("确定");
const QString kSuppressionKey = QStringLiteral("跳过之后所有相同的冲突提示");
const QString kErrorCodeFormat = QStringLiteral("(错误码：%@)");
const QString kAuthenticateKey = QStringLiteral("立即认证");
const QString kConflictFormatKey =
    QStringLiteral("您编辑的文件版本和云端最新版本不一致,(在您\"关闭\"文件后)将自动将您保存的版本在原位置生成冲突文件\"%@\"");
const QString kLocationKey = QStringLiteral("所在路径：");

constexpr int kIconSize = 48;
constexpr int kTextWidth = 300;  // message and informative text wrap at this width

// Leaving out the table selects the default one. The setters further down have a parameter named
// text that hides this function, so they show their argument as given; lookups belong in the
// factories.
QString text(const QString& key, const QString& table = {}) { return zt::bundle::localizedString(key, table); }

QString suppressionTitle() { return text(kSuppressionKey, kClearCacheRemindTable); }

// "/" followed by the path's names; a relative path has no root component.
QStringList pathComponents(const QString& path) {
    // Empty parts are skipped, so doubled and trailing slashes add nothing: "/a//b/" gives "/",
    // "a", "b".
    QStringList components;
    if (path.startsWith(QLatin1Char('/'))) components.append(QStringLiteral("/"));
    components += path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return components;
}

// The static is created on first use and then kept, so one opener serves all alerts. While it
// holds no function, openURL() uses the default browser.
std::function<void(const QUrl&)>& urlOpener() {
    static std::function<void(const QUrl&)> opener;
    return opener;
}

}  // namespace

const QString ZTAlert::kConflictFolderScheme = QStringLiteral("Zentrove://");

ZTAlert::ZTAlert(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("ZTAlert"));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setModal(true);

    icon_ = new QLabel(this);
    icon_->setObjectName(QStringLiteral("icon"));
    QIcon icon = QApplication::windowIcon();
    if (icon.isNull()) icon = style()->standardIcon(QStyle::SP_MessageBoxInformation);
    icon_->setPixmap(icon.pixmap(kIconSize, kIconSize));
    icon_->setAlignment(Qt::AlignTop | Qt::AlignHCenter);

    message_ = new QLabel(this);
    message_->setObjectName(QStringLiteral("messageText"));
    // QLabel's default format guesses whether a text is markup; with plain text, a message
    // containing "<b>" shows those characters literally.
    message_->setTextFormat(Qt::PlainText);
    message_->setWordWrap(true);
    message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Start from the label's own font so that only the weight changes, not family or size.
    QFont bold = message_->font();
    bold.setBold(true);
    message_->setFont(bold);

    informative_ = new QLabel(this);
    informative_->setObjectName(QStringLiteral("informativeText"));
    informative_->setTextFormat(Qt::PlainText);
    informative_->setWordWrap(true);
    informative_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Showing a dialog also shows its children, except those hidden explicitly. Without this, an
    // alert with no informative text would keep an empty label in the column.
    informative_->hide();

    suppression_ = new QCheckBox(suppressionTitle(), this);
    suppression_->setObjectName(QStringLiteral("suppressionButton"));
    suppression_->hide();

    auto* textColumn = new QVBoxLayout;
    textColumn->addWidget(message_);
    textColumn->addWidget(informative_);
    // Stays empty until setAccessoryView() fills it; its place in the column puts the accessory
    // between the informative text and the check box.
    accessoryLayout_ = new QVBoxLayout;
    accessoryLayout_->setContentsMargins(0, 0, 0, 0);
    textColumn->addLayout(accessoryLayout_);
    textColumn->addWidget(suppression_);
    textColumn->addStretch(1);
    message_->setMinimumWidth(kTextWidth);

    auto* body = new QHBoxLayout;
    body->addWidget(icon_, 0, Qt::AlignTop);
    body->addLayout(textColumn, 1);

    buttonRow_ = new QHBoxLayout;
    // The stretch takes index 0 of the row and pushes the buttons to the right.
    // addButtonWithTitle() inserts at index 1 and relies on it being there.
    buttonRow_->addStretch(1);

    auto* outer = new QVBoxLayout(this);
    outer->addLayout(body);
    outer->addLayout(buttonRow_);
    // The dialog follows its size hint, so it grows and shrinks as optional parts appear or go,
    // and the user cannot resize it.
    outer->setSizeConstraint(QLayout::SetFixedSize);
}

ZTAlert::~ZTAlert() = default;

// Call this once per alert, since it adds a button as well as the colour. A button added
// afterwards is the second one, and from then on Escape answers only if setEscapeButton() was
// called.
void ZTAlert::applyCommonLook() {
    // A white window with one confirming button.
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    setAutoFillBackground(true);
    addButtonWithTitle(text(kOKKey));
}

// --- Factories -------------------------------------------------------------

std::unique_ptr<ZTAlert> ZTAlert::defaultZTAlertWithError(bool showsSuppressionButton, const zt::Error& error) {
    auto alert = std::make_unique<ZTAlert>();
    // The error's texts are shown without a table lookup. A factory that wants a translated
    // message passes in an error already holding it, as defaultZTAlertWithErrorCode() does.
    alert->setMessageText(error.localizedDescription());
    alert->setInformativeText(error.localizedRecoverySuggestion());
    alert->applyCommonLook();
    alert->setShowsSuppressionButton(showsSuppressionButton);
    return alert;
}

std::unique_ptr<ZTAlert> ZTAlert::defaultZTAlert(const QString& messageKey, const QString& informativeKey) {
    auto alert = std::make_unique<ZTAlert>();
    alert->setMessageText(text(messageKey));
    alert->setInformativeText(informativeKey.isEmpty() ? QString() : text(informativeKey));
    alert->applyCommonLook();
    return alert;
}

std::unique_ptr<ZTAlert> ZTAlert::defaultZTAlertWithErrorCode(bool /*showsSuppressionButton*/, const zt::Error& error,
                                                              const zt::Error& codeError) {
    // The message is the error's description as a key of "ZTError"; the
    // suggestion moves into the accessory view.
    const zt::Error shown = zt::Error::withTexts(zt::kPOSIXErrorDomain, 9999,
                                                 text(error.localizedDescription(), kZTErrorTable));
    // The built-in check box stays hidden because the accessory brings its own; otherwise the
    // alert would show two.
    auto alert = defaultZTAlertWithError(false, shown);

    auto* controller = new ZTAlertViewController;
    const QString suggestion = error.localizedRecoverySuggestion();
    controller->informationText->setText(suggestion.isEmpty() ? QString() : text(suggestion));
    controller->informationText->setVisible(!suggestion.isEmpty());
    const QString codeLine = zt::bundle::format(kErrorCodeFormat, {codeError.localizedDescription()});
    controller->errorCodeBtn->setText(text(codeLine));
    controller->checkBoxBtn->setText(suppressionTitle());
    // The controller was created without a parent; adding it to the alert's layout makes the alert
    // its parent and owner.
    alert->setAccessoryView(controller);
    // From here on isSuppressionChecked() reads the controller's box instead of the built-in one.
    alert->viewController_ = controller;
    return alert;
}

std::unique_ptr<ZTAlert> ZTAlert::authenticateAlertWithURL(const QString& url, bool showsSuppressionButton,
                                                           const zt::Error& error) {
    auto alert = defaultZTAlertWithError(showsSuppressionButton, error);
    alert->linkURL_ = QUrl(url);

    auto* link = new QLabel;
    link->setObjectName(QStringLiteral("authenticateLink"));
    link->setTextFormat(Qt::RichText);
    // Both parts are escaped because they land inside markup: a quote in url would end the href
    // attribute early, and "a&b" has to be written "a&amp;b".
    link->setText(QStringLiteral("<a href=\"%1\">%2</a>")
                      .arg(url.toHtmlEscaped(), text(kAuthenticateKey, kZTErrorTable).toHtmlEscaped()));
    // The label must not open the link itself, or the click would bypass the scheme check and the
    // replaceable opener in openURL().
    link->setOpenExternalLinks(false);
    link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    link->setFont(Theme::systemFont(QFontDatabase::systemFont(QFontDatabase::GeneralFont).pointSizeF()));
    link->setMinimumSize(100, 20);
    ZTAlert* raw = alert.get();
    // The address comes from linkURL_, not from the signal's argument. The alert is the
    // connection's context and becomes the label's parent, so raw is valid whenever this runs.
    connect(link, &QLabel::linkActivated, raw, [raw] { openURL(raw->linkURL_); });
    alert->setAccessoryView(link);
    return alert;
}

QString ZTAlert::conflictFolderText(const QString& path) {
    const QStringList components = pathComponents(path);
    // From the third component (the entry folder) up to the file name; none
    // for a path too short to have an entry folder.
    const qsizetype count = components.size() - 3;
    const QStringList folder = count > 0 ? components.mid(2, count) : QStringList();
    return kConflictFolderScheme + folder.join(QLatin1Char('/'));
}

std::unique_ptr<ZTAlert> ZTAlert::conflictAlertWithURL(const QString& path, bool /*showsSuppressionButton*/) {
    const QStringList components = pathComponents(path);
    // The root alone or an empty path has no file name, so the placeholder is then filled with an
    // empty text.
    const QString fileName =
        components.isEmpty() || components.last() == QStringLiteral("/") ? QString() : components.last();

    auto alert = std::make_unique<ZTAlert>();
    alert->setMessageText(zt::bundle::format(text(kConflictFormatKey), {fileName}));
    alert->setInformativeText(text(kLocationKey) + conflictFolderText(path));
    alert->applyCommonLook();
    alert->setShowsSuppressionButton(true);
    return alert;
}

std::unique_ptr<ZTAlert> ZTAlert::alertWithError(const zt::Error& error) {
    auto alert = std::make_unique<ZTAlert>();
    alert->setMessageText(error.localizedDescription());
    alert->setInformativeText(error.localizedRecoverySuggestion());
    alert->addButtonWithTitle(text(kOKKey));
    return alert;
}

// --- Texts, buttons, accessory -------------------------------------------------

void ZTAlert::setMessageText(const QString& text) { message_->setText(text); }

QString ZTAlert::messageText() const { return message_->text(); }

void ZTAlert::setInformativeText(const QString& text) {
    informative_->setText(text);
    informative_->setVisible(!text.isEmpty());
}

QString ZTAlert::informativeText() const { return informative_->text(); }

QPushButton* ZTAlert::addButtonWithTitle(const QString& title) {
    auto* button = new QPushButton(title, this);
    button->setObjectName(QStringLiteral("button%1").arg(buttons_.size()));
    // The code is fixed when the button is added: the first gets kAlertFirstButtonReturn, the
    // third that value plus 2. The order of adding is therefore part of the contract with callers
    // who compare codes.
    const int response = zt::kAlertFirstButtonReturn + int(buttons_.size());
    connect(button, &QPushButton::clicked, this, [this, response] { finishWith(response); });
    // Only the first button becomes the default, so Return presses it.
    if (buttons_.isEmpty()) {
        button->setDefault(true);
        button->setAutoDefault(true);
    }
    buttons_.append(button);
    // Buttons run right to left, the first one rightmost.
    buttonRow_->insertWidget(1, button);
    return button;
}

// A button that is not one of this alert's clears the setting, so reject() can rely on finding
// escapeButton_ in buttons_.
void ZTAlert::setEscapeButton(QPushButton* button) { escapeButton_ = buttons_.contains(button) ? button : nullptr; }

void ZTAlert::setShowsSuppressionButton(bool shows) {
    showsSuppression_ = shows;
    suppression_->setVisible(shows);
}

void ZTAlert::setAccessoryView(QWidget* view) {
    // Passing the current view again must not delete it. When the view goes, viewController_ is
    // cleared before the deletion so that isSuppressionChecked() never follows a dangling pointer.
    if (accessory_ && accessory_ != view) {
        if (accessory_ == viewController_) viewController_ = nullptr;
        delete accessory_;
    }
    accessory_ = view;
    if (view) accessoryLayout_->addWidget(view);
}

bool ZTAlert::isSuppressionChecked() const {
    if (viewController_) return viewController_->checkBoxBtn->isChecked();
    // A tick in a box that is not offered counts as unticked.
    return showsSuppression_ && suppression_->isChecked();
}

// --- Running -------------------------------------------------------------------

void ZTAlert::ensureButton() {
    // Covers alerts built by hand without any button, which the user could otherwise not answer.
    if (buttons_.isEmpty()) addButtonWithTitle(text(kOKKey));
}

void ZTAlert::finishWith(int response) {
    // Store the code before done(), because done() emits finished() and the sheet's handler reads
    // response_ from there.
    response_ = response;
    done(response);
}

// QDialog sends both Escape and the close button here. The base version would finish with its own
// Rejected value, which is no button's code, so this one answers for a button: if the second is
// the escape button, the result is kAlertFirstButtonReturn + 1.
void ZTAlert::reject() {
    if (escapeButton_) {
        finishWith(zt::kAlertFirstButtonReturn + int(buttons_.indexOf(escapeButton_)));
    } else if (buttons_.size() == 1) {
        finishWith(zt::kAlertFirstButtonReturn);
    }
    // Several buttons and none for escape: the alert stays until one is pressed.
}

int ZTAlert::runModal() {
    ensureButton();
    // Resetting keeps the answer of an earlier run from being returned again.
    response_ = zt::kAlertFirstButtonReturn;
    setWindowModality(Qt::ApplicationModal);
    raise();
    activateWindow();
    exec();
    return response_;
}

void ZTAlert::beginSheetModalForWindow(std::unique_ptr<ZTAlert> alert, QWidget* window,
                                       std::function<void(int, ZTAlert&)> handler) {
    if (!alert) return;
    // The dialog outlives this call, so the unique_ptr gives it up; deleteLater() below, or window
    // as its parent, deletes it.
    ZTAlert* a = alert.release();
    a->ensureButton();
    a->response_ = zt::kAlertFirstButtonReturn;
    // Passing the present flags keeps the alert a dialog window. setParent() with a parent alone
    // drops them and would embed it in window as a child widget.
    if (window) a->setParent(window, a->windowFlags());
    connect(a, &QDialog::finished, a, [a, handler = std::move(handler)] {
        if (handler) handler(a->response_, *a);
        // The alert is still emitting finished(), so it is deleted later from the event loop. The
        // handler's reference must not be kept beyond that.
        a->deleteLater();
    });
    a->open();  // window-modal: blocks input to window only
}

// --- Links -----------------------------------------------------------------------

bool ZTAlert::openURL(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    // Only web addresses go on, so a file path or another program's scheme cannot be launched from
    // an alert. Addresses are redacted before logging.
    if (!url.isValid() || (scheme != QStringLiteral("http") && scheme != QStringLiteral("https"))) {
        zt::log::line(QStringLiteral("alert: not opening a link that is not http(s): %1")
                          .arg(zt::log::redactSecrets(url.toString())));
        return false;
    }
    // A replacement opener receives only addresses that passed the scheme check.
    if (urlOpener()) {
        urlOpener()(url);
    } else if (!QDesktopServices::openUrl(url)) {
        zt::log::line(QStringLiteral("alert: no browser opened %1").arg(zt::log::redactSecrets(url.toString())));
    }
    return true;
}

void ZTAlert::setURLOpener(std::function<void(const QUrl&)> opener) { urlOpener() = std::move(opener); }
