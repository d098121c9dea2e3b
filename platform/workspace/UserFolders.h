#pragma once
// Well-known folders of the user.

#include <QString>

namespace zt::workspace {

// The Downloads folder: what "xdg-user-dir DOWNLOAD" names, else
// "~/Downloads". xdg-user-dir answers the home folder itself when no
// Downloads folder is configured; that too gives "~/Downloads". The folder is
// not created.
QString downloadsFolder();

}  // namespace zt::workspace
