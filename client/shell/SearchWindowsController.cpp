/*
 * Shows a one-line input and turns each Return into one JSON message over a local socket. The
 * connection is made on demand: send() first goes through connectIfNeeded(), and both drop client_
 * on failure, so a held client is one whose connect succeeded. The field is emptied when the box
 * opens and when it closes.
 */
#include "client/shell/SearchWindowsController.h"

#include "platform/ipc/SocketClient.h"
#include "platform/ipc/SocketSupport.h"
#include "platform/log/Log.h"

#include <QCloseEvent>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QVBoxLayout>

namespace {
// The box reads nothing back.
class IgnoreReplies : public zt::ipc::SocketClientDelegate {
public:
    void clientDidReceive(const QByteArray&) override {}
};
// Stateless, so successive clients can share it.
IgnoreReplies gIgnore;
}  // namespace

SearchWindowsController::SearchWindowsController(QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName(QStringLiteral("SearchWindowsController"));
    resize(420, 48);
    auto* layout = new QVBoxLayout(this);
    field = new QLineEdit(this);
    layout->addWidget(field);
    connect(field, &QLineEdit::returnPressed, this, [this] { send(field->text()); });
}

SearchWindowsController::~SearchWindowsController() = default;

QString SearchWindowsController::socketPath() { return zt::ipc::runtimeSocketFolder() + QStringLiteral("/search_socket"); }

bool SearchWindowsController::connectIfNeeded() {
    // A client that lost its connection is replaced here, not reused.
    if (client_ && client_->isConnected()) return true;
    client_ = std::make_unique<zt::ipc::SocketClient>(socketPath(), gIgnore);
    zt::Error e;
    if (client_->connect(&e)) return true;
    client_.reset();
    return false;
}

bool SearchWindowsController::send(const QString& text) {
    if (!connectIfNeeded()) return false;
    // Building the text through QJsonObject escapes it: a"b is sent as "a\"b".
    const QByteArray message = QJsonDocument(QJsonObject{{QStringLiteral("StatusBarSearching"), text}}).toJson(QJsonDocument::Indented);
    zt::Error e;
    if (client_->send(message, &e)) return true;
    client_.reset();  // the next send connects again
    return false;
}

void SearchWindowsController::showBox() {
    field->clear();
    show();
    raise();
    activateWindow();
    field->setFocus();
}

void SearchWindowsController::closeEvent(QCloseEvent* event) {
    field->clear();
    event->accept();
}
