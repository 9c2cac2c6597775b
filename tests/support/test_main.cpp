/*
 * Runs the tests under a QCoreApplication, with the private runtime folder set before Qt starts.
 */
#include <QCoreApplication>

#include "qt_checks_guard.h"
#include "temp_workdir.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    use_private_runtime_folder();
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    install_qt_checks_guard();
    return RUN_ALL_TESTS();
}
