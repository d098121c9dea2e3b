#pragma once
// The link search box: Return sends {"StatusBarSearching": text} (pretty
// JSON, no terminator, one write) to the drive service's search socket. A
// connection that failed, or was never made because the service did not
// listen yet, is made again at the next send.

#include <QWidget>
#include <memory>

class QLineEdit;
namespace zt::ipc {
class SocketClient;
}

class SearchWindowsController : public QWidget {
    Q_OBJECT
public:
    explicit SearchWindowsController(QWidget* parent = nullptr);
    ~SearchWindowsController() override;

    static QString socketPath();
    // Sends one message; false when the service does not listen.
    bool send(const QString& text);
    void showBox();

    QLineEdit* field = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    bool connectIfNeeded();
    std::unique_ptr<zt::ipc::SocketClient> client_;
};
