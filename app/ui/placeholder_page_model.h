#pragma once
// A plain page that says what it stands for: it holds the place of a screen
// that is not built yet, under that screen's route name.

#include "ui/page_model.h"

#include <QString>

#include <functional>
#include <memory>

namespace kr {

class PlaceholderPageModel : public PageModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Placeholder pages are created in C++.")
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString message READ message CONSTANT)
    Q_PROPERTY(QString actionLabel READ actionLabel CONSTANT)
    Q_PROPERTY(QString actionKey READ actionKey CONSTANT)
    Q_PROPERTY(bool showsBack READ showsBack CONSTANT)

public:
    struct Content {
        QString title;
        QString message;
        // A back button in the app bar (not on a home page).
        bool showsBack = true;
        // An optional button: its label, its control key and what it does.
        QString actionLabel{};
        QString actionKey{};
        std::function<void()> action{};
        // What the page keeps alive while it is open.
        std::shared_ptr<void> holds{};
    };

    explicit PlaceholderPageModel(Content content, QObject *parent = nullptr)
        : PageModel(parent), _content(std::move(content))
    {
    }

    QString title() const { return _content.title; }
    QString message() const { return _content.message; }
    QString actionLabel() const { return _content.actionLabel; }
    QString actionKey() const { return _content.actionKey; }
    bool showsBack() const { return _content.showsBack; }

    Q_INVOKABLE void runAction()
    {
        if (_content.action)
            _content.action();
    }

private:
    Content _content;
};

} // namespace kr
