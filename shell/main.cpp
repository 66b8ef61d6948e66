#include "main_window.h"

#include <QGuiApplication>

int main(int argc, char **argv)
{
    QGuiApplication application(argc, argv);
    // Names the application-support directory.
    QGuiApplication::setApplicationName(QStringLiteral("Korimbet Raruze"));
    QGuiApplication::setQuitOnLastWindowClosed(true);
    MainWindow window;
    window.show();
    return application.exec();
}
