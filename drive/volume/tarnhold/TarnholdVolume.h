#pragma once
// The mount controller as the application delegate sees it: ServiceController
// behind the DriveVolume interface, with its mount and unmount reports handed
// to the delegate.

#include "drive/volume/AppDelegate.h"
#include "drive/volume/ServiceController.h"

class TarnholdVolume : public DriveVolume, public ServiceControllerDelegate {
public:
    TarnholdVolume(ServiceController& controller, AppDelegate& delegate);

    bool startService() override { return controller_.startService(); }
    void stopService() override { controller_.stopService(); }
    bool mounted() const override { return controller_.mounted(); }
    QString mountPath() const override { return controller_.mountPath(); }
    bool waitUntilStopped(std::chrono::milliseconds timeout) override;

    // ServiceControllerDelegate
    void serviceDidStart() override { delegate_.serviceDidStart(); }
    void serviceDidStop() override { delegate_.serviceDidStop(); }
    void serviceDidFailToStart(const QString& path, const zt::Error& error) override {
        delegate_.serviceDidFailToStart(path, error);
    }

    ServiceController& controller() const { return controller_; }

private:
    ServiceController& controller_;
    AppDelegate& delegate_;
};
