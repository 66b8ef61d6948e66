#pragma once
// A navigator without views and a bottom route for sheets to stand on, for
// tests of sheet models.

#include "ui/navigator.h"

namespace kr::test {

struct SheetScreens {
    SheetScreens() { navigator.open(RouteRequest::page("scanner", {})); }
    Navigator navigator;

    QString top() const { return navigator.top()->name(); }
    template<typename M>
    M *topModel() const
    {
        return qobject_cast<M *>(navigator.top()->model());
    }
};

} // namespace kr::test
