#pragma once
// The two windows of the clear-cache step at quit: the reminder alert and the
// "cache cleared" notice. Texts come from the string table
// "ZTAlertClearCacheRemind".

#include "drive/volume/AppDelegate.h"

namespace tarnhold {

// The modal reminder: message, check box "下次不再提示", buttons "清除缓存"
// (first) and "忽略".
AppDelegate::ReminderAnswer showClearCacheReminder();

// A title-less notice "缓存已清除完成" that fades in and out over 3 s with an
// ease-in curve; returns when it is gone.
void fadeInOutSuccessClearCacheWindow();

}  // namespace tarnhold
