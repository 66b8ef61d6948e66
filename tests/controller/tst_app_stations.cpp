// Two stations as operators meet them, each the real program in a window on
// an X server of its own inside its own namespace of the bed. The first signs
// in to the local backend it serves, opens the event (downloading its
// tickets) and shows its pairing code; the second joins by holding that code,
// grabbed from the first one's window, up to its camera. A ticket admitted at
// the second is counted at the first; read again there it is refused
// as already admitted. Then the first is killed, and the second takes over
// and keeps admitting. Each page of each station goes into the build tree,
// the host's in the light theme, the door's in the dark one.

#include "support/child_main.h"
#include "support/station_bed.h"
#include "support/ui_station.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <functional>

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;

namespace {

// Asks until `done` holds for the answer, for at most `limit`.
Json askUntil(StationControl &station, const Json &command, const std::function<bool(const Json &)> &done,
              std::chrono::milliseconds limit)
{
    QElapsedTimer clock;
    clock.start();
    Json answer;
    while (true) {
        answer = station.tryCall(command);
        if (done(answer) || clock.elapsed() > limit.count())
            return answer;
        QThread::msleep(100);
    }
}

// Until the control is shown, faded in and enabled.
bool waitShown(StationControl &station, const std::string &name, std::chrono::milliseconds limit = 20s)
{
    const Json found = askUntil(
        station, Json{{"cmd", "find"}, {"name", name}},
        [](const Json &a) { return a.value("shown", false) && a.value("settled", false) && a.value("enabled", false); },
        limit);
    return found.value("shown", false) && found.value("enabled", false);
}

bool waitRoute(StationControl &station, const std::string &route, std::chrono::milliseconds limit = 30s)
{
    return askUntil(
               station, Json{{"cmd", "route"}},
               [&route](const Json &a) { return a.value("route", std::string()) == route && !a.value("busy", true); },
               limit)
               .value("route", std::string()) == route;
}

void act(StationControl &station, Json command)
{
    const Json answer = station.tryCall(command);
    if (answer.is_object() && answer.contains("error"))
        QFAIL(qPrintable(QString::fromStdString(json::dump(command) + ": " + json::dump(answer))));
}

void screenshot(StationControl &station, const QString &name)
{
    station.call(Json{{"cmd", "grab"}, {"path", uiStationScreenshot(name).toStdString()}});
}

// The deck's card for `holder` under the title `title`, once there.
Json waitCard(StationControl &station, const std::string &holder, const std::string &title,
              std::chrono::milliseconds limit = 20s)
{
    const auto match = [&](const Json &cards) -> Json {
        if (!cards.is_array())
            return Json();
        for (const Json &card : cards) {
            if (card.value("holder", std::string()) == holder && card.value("title", std::string()) == title)
                return card;
        }
        return Json();
    };
    const Json cards = askUntil(
        station, Json{{"cmd", "deck"}}, [&](const Json &cards) { return !match(cards).is_null(); }, limit);
    const Json card = match(cards);
    // In front and done moving, for the screenshot.
    if (!card.is_null())
        waitShown(station, "scan-feedback-foreground-" + card.value("id", std::string()), 5s);
    else
        qInfo("No \"%s\" card for %s on the deck: %s", title.c_str(), holder.c_str(), json::dump(cards).c_str());
    return card;
}

void scanTyped(StationControl &station, const std::string &code)
{
    QVERIFY(waitShown(station, "manual_input_field"));
    act(station, Json{{"cmd", "type"}, {"name", "manual_input_field"}, {"text", code}});
    act(station, Json{{"cmd", "click"}, {"name", "manual_input_submit"}});
}

} // namespace

class TestAppStations : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void joinByCameraAndTakeOver()
    {
        StationBed bed(2);
        if (!bed.whyNot().isEmpty())
            QSKIP(qPrintable(bed.whyNot()));
        QTemporaryDir dirs;
        // One after the other, so that each X server takes the first free display.
        UiStationProcess hostStation(bed, 1, dirs.filePath("host"), true);
        if (!hostStation.whyNot().isEmpty())
            QSKIP(qPrintable(hostStation.whyNot()));
        UiStationProcess doorStation(bed, 2, dirs.filePath("door"), false, "dark");
        QVERIFY2(doorStation.whyNot().isEmpty(), qPrintable(doorStation.whyNot()));
        StationControl &host = hostStation.control();
        StationControl &door = doorStation.control();
        QVERIFY(waitShown(host, "request_token_button", 30s));
        const std::string eventUuid = host.call(Json{{"cmd", "info"}})["event_uuid"].get<std::string>();

        // The host signs in with the printed passcode and opens the event.
        screenshot(host, "stations_host_sign_in");
        act(host, Json{{"cmd", "type"}, {"name", "email_field"}, {"text", uiBedEmail}});
        act(host, Json{{"cmd", "click"}, {"name", "request_token_button"}});
        QVERIFY(waitShown(host, "token_field"));
        const Json code = host.call(Json{{"cmd", "passcode"}, {"identifier", uiBedEmail}});
        QVERIFY(code.is_string());
        act(host, Json{{"cmd", "type"}, {"name", "token_field"}, {"text", code}});
        act(host, Json{{"cmd", "click"}, {"name", "verify_token_button"}});
        QVERIFY(waitShown(host, "check-in-" + eventUuid));
        screenshot(host, "stations_host_events");
        act(host, Json{{"cmd", "click"}, {"name", "check-in-" + eventUuid}});
        QVERIFY(waitRoute(host, "scanner"));
        QVERIFY(waitShown(host, "scanner_tabs"));
        screenshot(host, "stations_host_scanner");

        // Enabled once the station's session runs.
        QVERIFY(waitShown(host, "scanner_add_device_button"));
        act(host, Json{{"cmd", "click"}, {"name", "scanner_add_device_button"}});
        QVERIFY(waitRoute(host, "pairing"));
        QVERIFY(waitShown(host, "pairing_qr_code"));
        QVERIFY(waitShown(host, "pairing_session_code"));
        screenshot(host, "stations_host_pairing");
        const QString qr = dirs.filePath("pairing.png");
        host.call(Json{{"cmd", "grab"}, {"item", "pairing_code_area"}, {"path", qr.toStdString()}});

        // The door station joins: a name, then the host's code held up to its camera.
        QVERIFY(waitShown(door, "join_session_button", 30s));
        act(door, Json{{"cmd", "click"}, {"name", "join_session_button"}});
        QVERIFY(waitShown(door, "scanner_name_field"));
        act(door, Json{{"cmd", "type"}, {"name", "scanner_name_field"}, {"text", "Door 2"}});
        screenshot(door, "stations_door_join_name");
        act(door, Json{{"cmd", "click"}, {"name", "continue_to_pairing_button"}});
        QVERIFY(waitShown(door, "join_camera_tab"));
        act(door, Json{{"cmd", "click"}, {"name", "join_camera_tab"}});
        QVERIFY(waitShown(door, "pairing_camera_preview"));
        const Json shown = askUntil(
            door, Json{{"cmd", "camera"}, {"path", qr.toStdString()}},
            [](const Json &a) { return a.value("running", false); }, 10s);
        QVERIFY2(shown.value("running", false), json::dump(shown).c_str());
        screenshot(door, "stations_door_join_camera");
        QVERIFY(waitRoute(door, "scanner", 40s));
        QVERIFY(waitShown(door, "scanner_tabs"));

        // Admitted at the door, shown on the host's deck.
        scanTyped(door, uiBedTicket(1));
        QVERIFY(!waitCard(door, "Guest 1", "Accepted").is_null());
        screenshot(door, "stations_door_admitted");
        screenshot(host, "stations_host_pairing_joined");
        act(host, Json{{"cmd", "click"}, {"name", "back_button"}});
        QVERIFY(waitRoute(host, "scanner"));
        // The host's deck shows its own reads only; the door's admission counts there.
        const Json checkedIn = askUntil(
            host, Json{{"cmd", "texts"}, {"name", "status_metric_1"}},
            [](const Json &a) { return a == Json::array({"1", "Checked in"}); }, 20s);
        QVERIFY2(checkedIn == Json::array({"1", "Checked in"}), json::dump(checkedIn).c_str());
        QVERIFY(host.call(Json{{"cmd", "deck"}}).empty());
        screenshot(host, "stations_host_deck");

        // The same ticket again at the door: refused.
        scanTyped(door, uiBedTicket(1));
        QVERIFY(!waitCard(door, "Guest 1", "Already checked in").is_null());
        screenshot(door, "stations_door_already_admitted");

        // The host goes; the door takes over and keeps admitting.
        hostStation.kill();
        QVERIFY(host.process()->state() == QProcess::NotRunning);
        const Json role = askUntil(
            door, Json{{"cmd", "session"}}, [](const Json &a) { return a.value("role", std::string()) == "master"; },
            40s);
        QVERIFY2(role.value("role", std::string()) == "master", json::dump(role).c_str());
        QVERIFY(role.value("term", int64_t(0)) > 1);
        scanTyped(door, uiBedTicket(2));
        QVERIFY(!waitCard(door, "Guest 2", "Accepted").is_null());
        screenshot(door, "stations_door_took_over");
    }
};

KR_TEST_MAIN_WITH_CHILDREN(TestAppStations, {"--ui-station", runUiStation})

#include "tst_app_stations.moc"
