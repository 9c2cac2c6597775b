/*
 * Runs the tests under a QApplication, drawing offscreen unless the environment names a platform.
 */
#include <QApplication>

#include "qt_checks_guard.h"
#include "temp_workdir.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    use_private_runtime_folder();
    // Set before QApplication, which picks its platform plugin when constructed.
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen")
                                                                     : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    install_qt_checks_guard();
    return RUN_ALL_TESTS();
}
