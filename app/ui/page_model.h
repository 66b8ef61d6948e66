#pragma once
// The base of the C++ model behind a page, sheet or dialog. The navigator
// hands it to its QML view as the initial property `model` and tells it which
// route shows it; a model may refuse back requests and hears of each refusal.

#include <QObject>
#include <QPointer>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

namespace kr {

class Navigator;
class NavigatorRoute;

class PageModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Page models are created in C++.")
    Q_PROPERTY(bool popAllowed READ popAllowed NOTIFY popAllowedChanged)

public:
    explicit PageModel(QObject *parent = nullptr) : QObject(parent) {}

    // False keeps the route open on a back request (back button, Escape,
    // a press outside a sheet); popRefused() then runs instead.
    bool popAllowed() const { return _popAllowed; }
    // The route showing this model; null before it is opened and once it ended.
    NavigatorRoute *route() const;

    // Ends this model's route with `result`, wherever it is in the stack.
    // Does nothing when the route already ended.
    Q_INVOKABLE void finish(const QVariant &result = {});

Q_SIGNALS:
    void popAllowedChanged();
    // A refused back request ended with the page staying open.
    void popDeclined();

protected:
    void setPopAllowed(bool allowed);
    // A back request was refused because popAllowed() is false.
    virtual void popRefused() {}

private:
    friend class Navigator;
    friend class NavigatorRoute;
    QPointer<NavigatorRoute> _route;
    bool _popAllowed = true;
};

} // namespace kr
