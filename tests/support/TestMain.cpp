// Test main: the Qt application lives on the main thread, which is the
// dispatch layer's main queue; tests pump it with zt::test::waitFor.
#include <gtest/gtest.h>

#ifdef ZT_TEST_GUI
#include <QApplication>
using App = QApplication;
#else
#include <QCoreApplication>
using App = QCoreApplication;
#endif

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Test discovery runs the binary at build time, outside scripts/test-env.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("ZT_RESOURCES_DIR")) qputenv("ZT_RESOURCES_DIR", ZT_SOURCE_DIR "/resources");
    if (qEnvironmentVariableIsEmpty("ZT_BUILD_DIR")) qputenv("ZT_BUILD_DIR", ZT_BINARY_DIR);
    App app(argc, argv);
    return RUN_ALL_TESTS();
}
