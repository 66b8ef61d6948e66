/*
 * Holds both ends of a UI station. The test's end starts this same executable under xvfb-run,
 * waits for its first answer and later ends it; the station's end runs the app on test services
 * and answers JSON commands. Start-up goes from the optional backend through settings and services
 * to the app and its window, because each step feeds the next. Afterwards the commands read or
 * drive the live window, and what cannot be done is thrown as an error.
 */
#include "support/ui_station.h"

#include "controller/app_controller.h"
#include "core/errors.h"
#include "lan/coordinator/local_session_coordinator.h"
#include "main.h"
#include "support/local_backend.h"
#include "support/station_bed.h"
#include "support/test_camera.h"
#include "support/test_platform_services.h"
#include "support/view_harness.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonValue>
#include <QPainter>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSettings>
#include <QTest>

#include <csignal>
#include <memory>

namespace kr::test {

std::string uiBedTicket(int index)
{
    // Adding 1000 and cutting the first digit pads to three places: index 7 gives "1007", then
    // "007", so GALA-007. Tickets are distinct for indexes 0 to 999.
    return "GALA-" + std::to_string(1000 + index).substr(1);
}

// A failed start does not throw but leaves its reason in _whyNot. Read whyNot() before control():
// without xvfb-run there is no control object to refer to.
UiStationProcess::UiStationProcess(StationBed &bed, int index, const QString &directory, bool backend,
                                   const QString &appearance)
{
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("xvfb-run"));
    if (xvfb.isEmpty()) {
        _whyNot = QStringLiteral("no xvfb-run");
        return;
    }
    // With -a xvfb-run picks a free display number itself, so several stations can run side by
    // side. The screen is larger than the 1000 by 820 window the station opens.
    QStringList arguments{"-a", "-s", "-screen 0 1280x1024x24 -nolisten tcp", QCoreApplication::applicationFilePath(),
                          "--ui-station", "--dir", directory, "--appearance", appearance};
    if (backend)
        arguments << "--backend";
    BedProcess *process = bed.start(index, xvfb, arguments);
    _control = std::make_unique<StationControl>(process);
    if (!process->waitForStarted(10000)) {
        _whyNot = QStringLiteral("the station did not start");
        return;
    }
    // The first answer comes once the X server and the program run.
    const Json info = _control->tryCall(Json{{"cmd", "info"}}, std::chrono::seconds(30));
    // The process started here is xvfb-run, so the program has to report its own pid. An answer
    // without one leaves 0, which end() does not signal.
    _programPid = info.value("pid", qint64(0));
    if (!_programPid)
        _whyNot = QString::fromStdString("the station did not answer: " + json::dump(info));
}

UiStationProcess::~UiStationProcess()
{
    if (!_control || _control->process()->state() == QProcess::NotRunning)
        return;
    // The answer to "quit" is not read; only the end of the process counts. A station still
    // running after five seconds is killed.
    _control->process()->write(QByteArray::fromStdString(json::dump(Json{{"cmd", "quit"}}) + "\n"));
    if (!_control->process()->waitForFinished(5000))
        end(SIGKILL);
}

void UiStationProcess::kill()
{
    end(SIGKILL);
}

void UiStationProcess::end(int signal)
{
    // Announced before the signal, since the process may end at any moment after it.
    _control->process()->expectEnd();
    // The check matters: kill() with pid 0 would signal the test's own process group, the test
    // included.
    if (_programPid > 0)
        ::kill(pid_t(_programPid), signal);
    _control->process()->waitForFinished(10000);
}

QString uiStationScreenshot(const QString &name)
{
    const QDir directory(QStringLiteral(KR_SCREENSHOT_DIR));
    directory.mkpath(QStringLiteral("."));
    return directory.filePath(name + QStringLiteral(".png"));
}

namespace {

// Seeded from 1, so the backend knows GALA-001 to GALA-008.
constexpr int kBedTickets = 8;

bool isShown(const QQuickItem *item)
{
    // isVisible() takes hidden ancestors into account, while opacity() is the item's own value.
    return item && item->isVisible() && item->opacity() > 0 && item->window();
}

// The texts shown under `item`, in tree order.
void collectTexts(QQuickItem *item, Json &texts)
{
    // Returning here leaves out the whole subtree, so nothing below a hidden or fully transparent
    // item is listed.
    if (!isShown(item))
        return;
    const QVariant text = item->property("text");
    // A "text" property of another type is passed over, and so is the content of text inputs;
    // their children are still visited.
    if (text.isValid() && text.metaType() == QMetaType::fromType<QString>() && !text.toString().isEmpty() &&
        !item->inherits("QQuickTextInput"))
        texts.push_back(text.toString().toStdString());
    for (QQuickItem *child : item->childItems())
        collectTexts(child, texts);
}

Json jsonOf(const QVariant &value)
{
    // A JSON document needs an object or array at the top, so the value travels inside one: a list
    // [1,2] becomes {"v":[1,2]} and is taken out again.
    return json::parse(QJsonDocument::fromVariant(QVariantMap{{"v", value}}).toJson(QJsonDocument::Compact)
                           .toStdString())["v"];
}

class UiStation : public QObject {
public:
    UiStation(QString directory, bool withBackend, QString appearance) : _directory(std::move(directory))
    {
        // Kept when there is no backend. Otherwise the backend's own address replaces it, which is
        // why the backend must listen before the configuration is built.
        std::string baseUrl = "http://127.0.0.1:9";
        if (withBackend) {
            _backend = std::make_unique<LocalBackend>();
            if (!_backend->listen())
                throw StateError("The local backend did not listen.");
            seedBackend();
            baseUrl = _backend->baseUrl().toString().toStdString();
        }
        // The temporary QSettings writes its file when it is destroyed at the end of this
        // statement, so the setting is on disk before the app starts.
        QSettings(_directory + "/settings.ini", QSettings::IniFormat).setValue("ui/appearance", appearance);
        PlatformServices services = makeTestPlatformServices(_directory);
        // Cameras that see what the test shows them, a few frames a second.
        auto cameras = std::make_unique<TestCameraScannerFactory>(
            Clock::system(), TestCameraOptions{.frameInterval = std::chrono::milliseconds(100)});
        // Taken before the move, because ownership passes to the services; the "camera" command
        // reaches the open camera through it.
        _cameras = cameras.get();
        services.barcodeScanners = std::move(cameras);
        AppConfiguration configuration{
            .build = {"", "production", "korimbet-access@0123456789abcdef0123456789abcdef01234567", "100004",
                      baseUrl},
            .crashReportTransport = std::make_shared<SpoolCrashReportTransport>(QString(), 1000)};
        _app = runApp(std::move(services), std::move(configuration));
        window()->resize(1000, 820);
        window()->show();
    }

    // A destructor's body runs before the members are destroyed, so reporting stops while the app
    // still exists.
    ~UiStation() override { CrashReportClient::stop(); }

private:
    QQuickWindow *window() const { return _app->window(); }
    QQuickItem *find(const QString &name) const { return findItem(window()->contentItem(), name); }
    // A page transition or a popup is still under way.
    bool moving() const
    {
        const QQuickItem *stack = find(QStringLiteral("root_stack"));
        // Without a root_stack item only the navigator's closing routes count as movement.
        return (stack && stack->property("busy").toBool()) || _app->ui().navigator().closingCount() > 0;
    }

    void seedBackend()
    {
        // Operator and event come first because granting access needs both ids. The event's id is
        // kept for the "info" command and stays empty without a backend.
        const std::string ada =
            _backend->addOperator({.displayName = "Ada Obi", .email = std::string(uiBedEmail), .roles = {"host"}});
        _eventUuid = _backend->addEvent({.name = uiBedEventName, .startsAt = Timestamp::local(2026, 3, 14, 19, 0, 0)});
        _backend->grantAccess(_eventUuid, ada);
        for (int i = 1; i <= kBedTickets; ++i)
            _backend->putTicket(_eventUuid, {.payload = uiBedTicket(i),
                                             .guestTicketUuid = "gt-" + std::to_string(i),
                                             .holderName = "Guest " + std::to_string(i)});
    }

    QQuickItem *shownItem(const Json &command) const
    {
        const QString name = QString::fromStdString(json::requireString(command, "name"));
        QQuickItem *item = find(name);
        if (!isShown(item))
            throw StateError("Nothing shown is called " + name.toStdString() + ".");
        return item;
    }

    void clickItem(QQuickItem *item)
    {
        // A disabled item takes no mouse events, so without this error the test would go on as if
        // the click had worked.
        if (!item->isEnabled())
            throw StateError(item->objectName().toStdString() + " is disabled.");
        // For an unscaled item of 100 by 40 at (20, 30) in the scene, the local centre (50, 20)
        // becomes (70, 50).
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    }

    QImage grab(const Json &command) const
    {
        QImage image = window()->grabWindow();
        if (const auto name = json::optString(command, "item")) {
            QQuickItem *item = find(QString::fromStdString(*name));
            if (!isShown(item))
                throw StateError("Nothing shown is called " + *name + ".");
            // The grabbed image counts device pixels, the item scene units. At ratio 2 an item at
            // (10, 20) of 100 by 40 is cut out at (20, 40) with 200 by 80; toAlignedRect() rounds
            // outwards, so no partly covered edge is lost.
            const qreal ratio = image.devicePixelRatio();
            const QRectF area = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
            image = image.copy(QRectF(area.topLeft() * ratio, area.size() * ratio).toAlignedRect());
        }
        if (image.isNull())
            throw StateError("The window could not be grabbed.");
        return image;
    }

    Json run(const Json &command)
    {
        const std::string cmd = json::requireString(command, "cmd");
        Navigator &navigator = _app->ui().navigator();
        AppController *controller = _app->controller();
        if (cmd == "route") {
            const NavigatorRoute *top = navigator.top();
            return Json{{"route", top ? top->name().toStdString() : std::string()},
                        {"depth", navigator.depth()},
                        {"busy", moving()}};
        }
        if (cmd == "info") {
            return Json{{"event_uuid", _eventUuid}, {"pid", QCoreApplication::applicationPid()}};
        }
        if (cmd == "passcode") {
            // No backend and no code for the identifier both answer null rather than an error.
            const auto code = _backend ? _backend->passcodeFor(json::requireString(command, "identifier"))
                                       : std::nullopt;
            return code ? Json(*code) : Json();
        }
        if (cmd == "find") {
            QQuickItem *item = find(QString::fromStdString(json::requireString(command, "name")));
            // Unlike shownItem(), this does not throw, so a test can poll for an item that has yet
            // to appear.
            if (!isShown(item))
                return Json{{"shown", false}};
            const QVariant text = item->property("text");
            return Json{{"shown", true},
                        {"settled", item->opacity() == 1.0 && !moving()},
                        {"enabled", item->isEnabled()},
                        {"text", text.isValid() ? text.toString().toStdString() : std::string()}};
        }
        if (cmd == "texts") {
            Json texts = Json::array();
            collectTexts(shownItem(command), texts);
            return texts;
        }
        if (cmd == "click") {
            clickItem(shownItem(command));
            return Json::object();
        }
        if (cmd == "type") {
            QQuickItem *field = shownItem(command);
            // The click gives the field the focus, which the key events need. toLatin1() yields 0
            // for characters outside Latin-1, so the text has to stay within it.
            clickItem(field);
            for (const QChar character : QString::fromStdString(json::requireString(command, "text")))
                QTest::keyClick(window(), character.toLatin1());
            return Json::object();
        }
        if (cmd == "key") {
            const std::string key = json::requireString(command, "key");
            // Every name other than "Escape" presses Return.
            QTest::keyClick(window(), key == "Escape" ? Qt::Key_Escape : Qt::Key_Return);
            return Json::object();
        }
        if (cmd == "grab") {
            const QImage image = grab(command);
            const QString path = QString::fromStdString(json::requireString(command, "path"));
            if (!image.save(path))
                throw StateError("The screenshot could not be saved to " + path.toStdString() + ".");
            return Json{{"width", image.width()}, {"height", image.height()}};
        }
        if (cmd == "camera") {
            // The picture held up to the camera: in the middle of the frame, its shape kept.
            const QImage picture(QString::fromStdString(json::requireString(command, "path")));
            TestCamera *camera = _cameras->lastCamera();
            if (picture.isNull() || !camera)
                throw StateError(camera ? "The picture could not be read." : "No camera is open.");
            QImage frame(1280, 720, QImage::Format_RGB32);
            frame.fill(Qt::white);
            // The limit is 1152 by 648, so a 400 by 400 picture becomes 648 by 648 and is drawn at
            // (316, 36). White stays around it on all sides.
            const QImage fitted = picture.scaled(frame.size() * 0.9, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            // The temporary painter ends with this statement, so it has let go of the frame before
            // the camera gets it.
            QPainter(&frame).drawImage((frame.width() - fitted.width()) / 2, (frame.height() - fitted.height()) / 2,
                                       fitted);
            camera->showPicture(frame);
            // Sent at once instead of waiting for the next interval; "running" in the answer tells
            // whether the camera was on.
            camera->deliverFrame();
            return Json{{"running", camera->isRunning()}};
        }
        if (cmd == "deck") {
            // The cards of the scanner page, also while a page above covers it.
            for (NavigatorRoute *route : navigator.routes()) {
                const QObject *model = route->model();
                const auto *deck = model ? model->property("deck").value<QObject *>() : nullptr;
                // Routes without a model or without a deck are passed over, so the error comes
                // only after the whole stack was searched.
                if (route->name() == QLatin1String("scanner") && deck)
                    return jsonOf(deck->property("cards"));
            }
            throw StateError("No scanner page is open.");
        }
        if (cmd == "payload") {
            // The session's pairing code, as a keyboard-wedge scanner would type it.
            const LocalSessionCoordinator *coordinator = controller ? controller->coordinator() : nullptr;
            // The conditional makes a temporary optional, which the const reference keeps alive to
            // the end of the block. No controller, no coordinator and no session all end in a null
            // answer.
            const auto &session = coordinator ? coordinator->session() : std::nullopt;
            return session ? Json(session->pairingPayload()) : Json();
        }
        if (cmd == "session") {
            const LocalSessionCoordinator *coordinator = controller ? controller->coordinator() : nullptr;
            if (!coordinator)
                return Json{{"role", "none"}};
            const auto &session = coordinator->session();
            // Hosting is asked first, so it wins over a peer link. The status is null while there
            // is none, and the term is 0 without a session.
            return Json{{"role", coordinator->isHosting() ? "master" : coordinator->hasPeerLink() ? "peer" : "none"},
                        {"status", coordinator->status() ? Json(*coordinator->status()) : Json()},
                        {"term", session ? session->leaderTerm() : 0}};
        }
        if (cmd == "quit") {
            // exit() only tells the event loop to end, so this function still returns its answer.
            QCoreApplication::exit(0);
            return Json::object();
        }
        throw ArgumentError("Unknown command " + cmd);
    }

    QString _directory;
    std::unique_ptr<LocalBackend> _backend;
    std::string _eventUuid;
    TestCameraScannerFactory *_cameras = nullptr;
    std::unique_ptr<RunningApp> _app;
    // Declared last and so destroyed first: no command can run while _app is being taken down.
    // _app in turn goes before the backend it talks to.
    StationCommandLine _commands{[this](Json command) -> QCoro::Task<Json> { co_return run(command); }};
};

} // namespace

int runUiStation(int argc, char **argv)
{
    // A real window on the station's own X server, whatever the suite runs on.
    if (qEnvironmentVariableIsSet("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    // Like the platform variable, which QGuiApplication reads when constructed, the graphics API
    // must be settled before the first window exists.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    const auto value = [&args](const QString &name, const QString &fallback = {}) {
        const auto at = args.indexOf(name);
        // Gives the argument after `name`, or the fallback when the name is absent or last: with
        // "--dir /tmp/a --backend", "--dir" gives "/tmp/a" and "--appearance" gives "light".
        return at >= 0 && at + 1 < args.size() ? args[at + 1] : fallback;
    };
    // Made after the application object, which its window needs, and destroyed before it.
    UiStation station(value("--dir"), args.contains("--backend"), value("--appearance", "light"));
    return app.exec();
}

} // namespace kr::test
