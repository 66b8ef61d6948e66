#pragma once

#include <QMainWindow>

// The program's one window. Building it registers the platform services and
// starts App inside it.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);
};
