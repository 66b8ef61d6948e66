#include "main_window.h"

#include <QApplication>

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    // Names the application-support directory.
    QApplication::setApplicationName(QStringLiteral("Korimbet Raruze"));
    QApplication::setQuitOnLastWindowClosed(true);
    MainWindow window;
    window.show();
    return application.exec();
}
