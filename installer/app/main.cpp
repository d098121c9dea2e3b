// Replanter: finishes an update once the client has quit.
//   Replanter <install tree> <unpacked new tree> <package file>
// Arguments are used as paths only; nothing goes through a shell.

#include "installer/ZTReplanter.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) std::fprintf(stderr, "%s%s", i ? " " : "", argv[i]);
    std::fprintf(stderr, "\n");
    if (argc != 4) {
        std::fprintf(stderr, "Replanter: expected three arguments: install tree, new tree, package file\n");
        return 1;
    }
    zt::installer::ReplanterOptions options;
    options.install = argv[1];
    options.support = argv[2];
    options.package = argv[3];
    options.clientLock = zt::installer::defaultClientLockPath();
    std::string error;
    const int status = zt::installer::runReplanter(options, &error);
    if (status != 0) std::fprintf(stderr, "Replanter: %s\n", error.c_str());
    return status;
}
