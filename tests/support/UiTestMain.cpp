// The main routine of every test program of the user interface: one application object for all
// its tests, without a display unless the caller asks for a platform.
#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication Application(argc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("Velmora RAID Recovery"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
