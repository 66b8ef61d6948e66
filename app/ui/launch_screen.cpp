/*
 * Centres one progress indicator in a layout without margins; the widget is the parent of both and
 * deletes them.
 */
#include "ui/launch_screen.h"

#include "ui/progress_indicator.h"

#include <QGridLayout>

namespace kr {

LaunchScreen::LaunchScreen(QWidget *parent)
    : QWidget(parent), _indicator(new CircularProgressIndicator(32, 3, this))
{
    auto *layout = new QGridLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_indicator, 0, 0, Qt::AlignCenter);
}

} // namespace kr
