// Alerts of volume operations and their suppression table.
#include "drive/volume/ZTFileSystemCoordinator.h"

#include "foundation/ZTAlertPresenter.h"
#include "foundation/ZTNetworking.h"
#include "platform/bundle/Bundle.h"

#include <QUrl>
#include <QUrlQuery>

using namespace zt;

namespace {

// Only the number makes the key: errors of different kinds with the same code share one record.
QString codeKey(const Error& error) { return QString::number(error.code()); }

}  // namespace

// True unless the user's last answer for this code and action had the suppression box checked. The
// first question for a pair creates its record, unflagged and stamped with the present time, so a
// first alert gets through. Elapsed time is not looked at here; a flag holds until
// resetAlertErrCodeFlag() clears it.
bool ZTFileSystemCoordinator::mayShowBoxedAlert(const QString& code, const QString& actionName) {
    std::lock_guard l(dicErrorAlert_->mutex);
    auto& byAction = dicErrorAlert_->records[code];
    auto it = byAction.find(actionName);
    if (it == byAction.end()) it = byAction.emplace(actionName, AlertRecord{false, clock_()}).first;
    return !it->second.errCodeFlag;
}

std::function<void(bool)> ZTFileSystemCoordinator::boxedAlertCompletion(const QString& code,
                                                                         const QString& actionName) {
    // Captures the table pointer and the clock instead of this, so a late answer does not reach
    // through the coordinator. The time is stamped on every answer, checked or not, so the silence
    // is counted from the answer and not from when the alert appeared.
    return [table = dicErrorAlert_, clock = clock_, code, actionName](bool checked) {
        std::lock_guard l(table->mutex);
        AlertRecord& record = table->records[code][actionName];
        record.errCodeFlag = checked;
        record.timeInterval = clock();
    };
}

// Without the box the alert bypasses the table: it is presented each time and leaves no record.
// With the box, the table is asked first and the answer is written back by the completion. request
// is called before this returns and is not stored, which is why the callers' lambdas may capture
// their arguments by reference.
void ZTFileSystemCoordinator::presentSuppressibleAlert(bool box, const QString& actionName, const Error& error,
                                                       const std::function<AlertRequest(bool box)>& request) {
    if (!box) {
        presentAlert(request(false));
        return;
    }
    const QString code = codeKey(error);
    if (!mayShowBoxedAlert(code, actionName)) return;
    auto done = boxedAlertCompletion(code, actionName);
    presentAlert(request(true), [done](const AlertResponse& r) { done(r.suppressionChecked); });
}

void ZTFileSystemCoordinator::showZTAlertWithShowsSuppressionButton(bool box, const QString& actionName,
                                                                    const Error& error) {
    presentSuppressibleAlert(box, actionName, error, [&](bool b) { return AlertRequest::errorAlert(error, b); });
}

void ZTFileSystemCoordinator::showZTAlertWithShowsSuppressionButton(bool box, const QString& actionName,
                                                                    const Error& codeError, const Error& error) {
    // The table is keyed by error, not codeError; codeError appears only in the variant with the
    // box.
    presentSuppressibleAlert(box, actionName, error, [&](bool b) {
        return b ? AlertRequest::errorCodeAlert(error, codeError, true) : AlertRequest::errorAlert(error, false);
    });
}

void ZTFileSystemCoordinator::showAuthenticateAlertWithShowsSuppressionButton(bool box, const QString& actionName,
                                                                              const QString& url,
                                                                              const Error& error) {
    presentSuppressibleAlert(box, actionName, error,
                             [&](bool b) { return AlertRequest::authenticateAlert(url, error, b); });
}

QString ZTFileSystemCoordinator::authenticatePageURL() const {
    const QString language = bundle::preferredLanguage();
    QString lang = QStringLiteral("en-us");
    // Prefix match, so a tag with a region such as "zh-Hans-CN" also gives "zh-cn"; other
    // languages fall back to "en-us".
    if (language.startsWith(QLatin1String("zh-Hans")))
        lang = QStringLiteral("zh-cn");
    else if (language.startsWith(QLatin1String("zh-Hant")))
        lang = QStringLiteral("zh-tw");
    // The values come from the session record: escaped so that none of them
    // can add or change a query field of the page.
    const auto enc = [](const QString& v) { return QString::fromLatin1(QUrl::toPercentEncoding(v)); };
    // One arg() call fills all five places in a single pass. Chained calls would take an escape
    // such as "%20" inside an already inserted value for a placeholder.
    return QStringLiteral("http%1://%2/#/auth?userid=%3&tokenid=%4&lang=%5")
        .arg(networking_->isHttpsServer() ? QStringLiteral("s") : QString(), networking_->serverAddress(),
             enc(networking_->userID()), enc(networking_->tokenID()), lang);
}

// Lifts suppressions whose answer is at least kAlertSilenceSeconds old. A box checked at time 1000
// is cleared by the first call at or after 1000 + kAlertSilenceSeconds. The record and its time
// stay, only the flag drops.
void ZTFileSystemCoordinator::resetAlertErrCodeFlag() {
    const double now = clock_();
    std::lock_guard l(dicErrorAlert_->mutex);
    for (auto& [code, byAction] : dicErrorAlert_->records)
        for (auto& [action, record] : byAction)
            if (record.errCodeFlag && now - record.timeInterval >= kAlertSilenceSeconds) record.errCodeFlag = false;
}

bool ZTFileSystemCoordinator::alertTimeIntervalFiveMinutesAgoWithErrcode(const QString& code,
                                                                         const QString& actionName) const {
    const double now = clock_();
    std::lock_guard l(dicErrorAlert_->mutex);
    // find() instead of operator[], so that asking about an unknown pair adds no record; such a
    // pair gives false. The flag is not considered, only the age of the record.
    const auto c = dicErrorAlert_->records.find(code);
    if (c == dicErrorAlert_->records.end()) return false;
    const auto a = c->second.find(actionName);
    return a != c->second.end() && now - a->second.timeInterval >= kAlertSilenceSeconds;
}

QVariantMap ZTFileSystemCoordinator::dicErrorAlert() const {
    // The lock is held for the whole walk, so the nested copy (code, then action, then the two
    // fields) is one consistent state, detached from later changes.
    std::lock_guard l(dicErrorAlert_->mutex);
    QVariantMap out;
    for (const auto& [code, byAction] : dicErrorAlert_->records) {
        QVariantMap actions;
        for (const auto& [action, record] : byAction)
            actions.insert(action, QVariantMap{{QStringLiteral("errCodeFlag"), record.errCodeFlag},
                                               {QStringLiteral("timeInterval"), record.timeInterval}});
        out.insert(code, actions);
    }
    return out;
}
