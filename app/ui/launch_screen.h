#pragma once
// The screen shown while the application starts: a small progress indicator
// in the middle of the window.

#include <QWidget>

namespace kr {

class CircularProgressIndicator;

class LaunchScreen : public QWidget {
    Q_OBJECT
public:
    explicit LaunchScreen(QWidget *parent = nullptr);
    CircularProgressIndicator *indicator() const { return _indicator; }

private:
    CircularProgressIndicator *_indicator;
};

} // namespace kr
