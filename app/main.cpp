#include "main.h"

#include "ui/launch_screen.h"

#include <QMainWindow>

namespace kr {

namespace {

// Keeps the services alive as a child of the window.
class ServiceHolder final : public QObject {
public:
    ServiceHolder(PlatformServices services, QObject *parent) : QObject(parent), _services(std::move(services)) {}

private:
    PlatformServices _services;
};

} // namespace

void runApp(QMainWindow &window, PlatformServices services)
{
    new ServiceHolder(std::move(services), &window);
    window.setCentralWidget(new LaunchScreen);
}

} // namespace kr
