#pragma once
// The small dark notice shown at the quit once the caches were cleared: the
// "clearCachefinished" image and the text "缓存已清除完成" of the string table
// "ZTAlertClearCacheRemind", on a black frameless window without title or
// buttons, centred on the screen. The Chinese texts make it kLayoutWidth - 55
// wide, other translations kLayoutWidth.

#include <QLabel>
#include <QWidget>

namespace zt::windows {

class ZTSuccessClearCacheWindowController : public QWidget {
public:
    static constexpr int kLayoutWidth = 260;
    static constexpr int kLayoutHeight = 72;
    static constexpr int kFadeMs = 3000;

    explicit ZTSuccessClearCacheWindowController(QWidget* parent = nullptr);

    QLabel* imageSuccess() const { return imageSuccess_; }
    QLabel* txtSuccessClearCache() const { return txtSuccessClearCache_; }

    // Shows the window and runs one fade in and out (ease-in, kFadeMs) in a
    // local event loop; returns when it has ended.
    void fadeInOut();

private:
    void initialSuccessClearCacheWindow();

    QLabel* imageSuccess_ = nullptr;
    QLabel* txtSuccessClearCache_ = nullptr;
};

}  // namespace zt::windows
