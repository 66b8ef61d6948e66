#pragma once
// The program's one window. Building it registers the platform services in
// their fixed order and starts App, whose root window it then sizes, titles
// and shows.

#include <memory>

namespace kr {
class RunningApp;
}

class MainWindow {
public:
    MainWindow();
    ~MainWindow();
    void show();

private:
    std::unique_ptr<kr::RunningApp> _app;
};
