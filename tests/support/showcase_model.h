#pragma once
// The model of the kit's test page and test sheet (tests/ui/KitShowcase.qml,
// tests/ui/TestSheet.qml): counts refreshes and refused back requests.

#include "ui/navigator.h"

#include <QUrl>

#include <memory>

namespace kr::test {

class ShowcaseModel : public PageModel {
    Q_OBJECT
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)

public:
    using PageModel::setPopAllowed;

    bool busy() const { return _busy; }
    void setBusy(bool busy)
    {
        _busy = busy;
        Q_EMIT busyChanged();
    }
    Q_INVOKABLE void refresh() { ++refreshes; }

    int refreshes = 0;
    int refusals = 0;

Q_SIGNALS:
    void busyChanged();

protected:
    void popRefused() override { ++refusals; }

private:
    bool _busy = false;
};

// A test-only QML file of tests/ui, by name.
QUrl testQmlFile(const QString &name);

inline RouteRequest showcasePage(QString name = QStringLiteral("kit-showcase"),
                              std::unique_ptr<ShowcaseModel> model = std::make_unique<ShowcaseModel>())
{
    return RouteRequest::page(std::move(name), testQmlFile(QStringLiteral("KitShowcase.qml")), std::move(model));
}

inline RouteRequest testSheet(std::unique_ptr<ShowcaseModel> model = std::make_unique<ShowcaseModel>())
{
    return RouteRequest::sheet(QStringLiteral("test-sheet"), testQmlFile(QStringLiteral("TestSheet.qml")),
                            std::move(model));
}

} // namespace kr::test
