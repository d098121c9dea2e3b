#pragma once
// A stand-in for org.freedesktop.FileManager1 on the private session bus, on
// its own thread and connection (the caller blocks the main thread).

#include <QDBusConnection>
#include <QObject>
#include <QStringList>
#include <QThread>
#include <mutex>

namespace zt::test {

class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    FakeFileManager();
    ~FakeFileManager() override;

    bool registered() const { return registered_; }
    QList<QStringList> shown() const;
    QStringList startupIds() const;

public slots:
    void ShowItems(const QStringList& uris, const QString& startupId);

private:
    QThread thread_;
    QDBusConnection connection_;
    bool registered_ = false;
    mutable std::mutex mutex_;
    QList<QStringList> shown_;
    QStringList startupIds_;
};

}  // namespace zt::test
