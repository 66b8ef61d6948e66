// Two stations as operators meet them, each the real program in a window on
// an X server of its own. On the bed, each in its own namespace: the first
// signs in to the local backend it serves, opens the event (downloading its
// tickets) and shows its pairing code; the second joins by holding that code,
// grabbed from the first one's window, up to its camera. A ticket admitted
// at the second is counted at the first and refused there; one the first
// reads is counted at the second and refused there. Then the first is
// killed, and the second takes over and keeps admitting. Both in one
// namespace with only loopback: the first offers no pairing code, its own
// reads are confirmed and sent; a door handed its code anyway joins, and
// from then on what waits for a host says so on both screens, also once the
// first is gone. Each page of each station goes into the build tree, the
// host's in the light theme, the door's in the dark one.

#include "support/child_main.h"
#include "support/station_bed.h"
#include "support/ui_station.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <algorithm>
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

// A host station (light theme, serving the backend) and a door station
// (dark), started one after the other so that each X server takes the first
// free display.
struct StationPair {
    StationPair(StationBed &bed, int hostNamespace, int doorNamespace)
        : host(bed, hostNamespace, dirs.filePath("host"), true),
          door(bed, doorNamespace, dirs.filePath("door"), false, "dark")
    {
    }
    QTemporaryDir dirs;
    UiStationProcess host;
    UiStationProcess door;
};

// Signs in with the printed passcode and opens the event's scanner.
void signInAndOpen(StationControl &host, const QString &shots)
{
    QVERIFY(waitShown(host, "request_token_button", 30s));
    const std::string eventUuid = host.call(Json{{"cmd", "info"}})["event_uuid"].get<std::string>();
    screenshot(host, shots + "_sign_in");
    act(host, Json{{"cmd", "type"}, {"name", "email_field"}, {"text", uiBedEmail}});
    act(host, Json{{"cmd", "click"}, {"name", "request_token_button"}});
    QVERIFY(waitShown(host, "token_field"));
    const Json code = host.call(Json{{"cmd", "passcode"}, {"identifier", uiBedEmail}});
    QVERIFY(code.is_string());
    act(host, Json{{"cmd", "type"}, {"name", "token_field"}, {"text", code}});
    act(host, Json{{"cmd", "click"}, {"name", "verify_token_button"}});
    QVERIFY(waitShown(host, "check-in-" + eventUuid));
    screenshot(host, shots + "_events");
    act(host, Json{{"cmd", "click"}, {"name", "check-in-" + eventUuid}});
    QVERIFY(waitRoute(host, "scanner"));
    QVERIFY(waitShown(host, "scanner_tabs"));
    screenshot(host, shots + "_scanner");
}

// From the scanner to its pairing page.
void openPairing(StationControl &host)
{
    QVERIFY(waitShown(host, "scanner_add_device_button"));
    act(host, Json{{"cmd", "click"}, {"name", "scanner_add_device_button"}});
    QVERIFY(waitRoute(host, "pairing"));
}

// From the start page to the pairing step, under the scanner name `label`.
void startJoining(StationControl &door, const std::string &label, const QString &shots)
{
    QVERIFY(waitShown(door, "join_session_button", 30s));
    act(door, Json{{"cmd", "click"}, {"name", "join_session_button"}});
    QVERIFY(waitShown(door, "scanner_name_field"));
    act(door, Json{{"cmd", "type"}, {"name", "scanner_name_field"}, {"text", label}});
    screenshot(door, shots + "_join_name");
    act(door, Json{{"cmd", "click"}, {"name", "continue_to_pairing_button"}});
}

// Whether the status bar shows `text` (a chip reads its label and value).
bool barShows(StationControl &station, const std::string &text, std::chrono::milliseconds limit = 10s)
{
    const auto has = [&text](const Json &texts) {
        return texts.is_array() && std::find(texts.begin(), texts.end(), Json(text)) != texts.end();
    };
    const Json texts = askUntil(station, Json{{"cmd", "texts"}, {"name", "scanner_status_bar"}}, has, limit);
    if (!has(texts))
        qInfo("The status bar shows no \"%s\": %s", text.c_str(), json::dump(texts).c_str());
    return has(texts);
}

// The snack bar's text after a tap on Sync (again while a sync of the
// station's own was under way); a QString, so that a failed comparison
// shows it.
QString syncText(StationControl &station)
{
    const std::string busy = "A sync is already in progress.";
    std::string text;
    for (int attempt = 0; attempt < 3 && (attempt == 0 || text == busy); ++attempt) {
        QThread::msleep(attempt * 1000);
        if (!waitShown(station, "scanner_sync_button"))
            return {};
        // A snack bar still up from before would be read for this one's.
        askUntil(
            station, Json{{"cmd", "find"}, {"name", "snack_bar"}},
            [](const Json &a) { return !a.value("shown", true); }, 20s);
        act(station, Json{{"cmd", "click"}, {"name", "scanner_sync_button"}});
        const Json shown = askUntil(
            station, Json{{"cmd", "find"}, {"name", "snack_bar_text"}},
            [&](const Json &a) {
                const std::string now = a.value("text", std::string());
                return a.value("shown", false) && !now.empty() && (attempt == 0 || now != text);
            },
            20s);
        text = shown.value("text", std::string());
    }
    return QString::fromStdString(text);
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
        StationPair stations(bed, 1, 2);
        if (!stations.host.whyNot().isEmpty())
            QSKIP(qPrintable(stations.host.whyNot()));
        QVERIFY2(stations.door.whyNot().isEmpty(), qPrintable(stations.door.whyNot()));
        StationControl &host = stations.host.control();
        StationControl &door = stations.door.control();

        // The host signs in with the printed passcode and opens the event.
        signInAndOpen(host, "stations_host");
        if (QTest::currentTestFailed())
            return;

        // Enabled once the station's session runs.
        openPairing(host);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(waitShown(host, "pairing_qr_code"));
        QVERIFY(waitShown(host, "pairing_session_code"));
        screenshot(host, "stations_host_pairing");
        const QString qr = stations.dirs.filePath("pairing.png");
        host.call(Json{{"cmd", "grab"}, {"item", "pairing_code_area"}, {"path", qr.toStdString()}});

        // The door station joins: a name, then the host's code held up to its camera.
        startJoining(door, "Door 2", "stations_door");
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

        // The host reads first: the door counts its admission and refuses the ticket.
        scanTyped(host, uiBedTicket(3));
        QVERIFY(!waitCard(host, "Guest 3", "Accepted").is_null());
        const Json doorCount = askUntil(
            door, Json{{"cmd", "texts"}, {"name", "status_metric_1"}},
            [](const Json &a) { return a == Json::array({"2", "Checked in"}); }, 20s);
        QVERIFY2(doorCount == Json::array({"2", "Checked in"}), json::dump(doorCount).c_str());
        scanTyped(door, uiBedTicket(3));
        QVERIFY(!waitCard(door, "Guest 3", "Already checked in").is_null());
        screenshot(door, "stations_door_refuses_host_read");
        QVERIFY(!waitCard(host, "Guest 3", "Accepted").is_null());
        screenshot(host, "stations_host_admitted");

        // The host goes; the door takes over and keeps admitting.
        stations.host.kill();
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

    void aLoopbackOnlyHost()
    {
        StationBed bed(1);
        if (!bed.whyNot().isEmpty())
            QSKIP(qPrintable(bed.whyNot()));
        // The namespace keeps only loopback: its one network interface goes down.
        const QString down = bed.run(1, {"ip", "link", "set", "eth0", "down"});
        QVERIFY2(down.isEmpty(), qPrintable(down));
        StationPair stations(bed, 1, 1);
        if (!stations.host.whyNot().isEmpty())
            QSKIP(qPrintable(stations.host.whyNot()));
        QVERIFY2(stations.door.whyNot().isEmpty(), qPrintable(stations.door.whyNot()));
        StationControl &host = stations.host.control();
        StationControl &door = stations.door.control();
        signInAndOpen(host, "loopback_host");
        if (QTest::currentTestFailed())
            return;

        // No code: no other station could reach the address it would name.
        openPairing(host);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(waitShown(host, "pairing_failed_text"));
        QVERIFY(!host.call(Json{{"cmd", "find"}, {"name", "pairing_qr_code"}}).value("shown", true));
        screenshot(host, "loopback_host_no_code");
        act(host, Json{{"cmd", "click"}, {"name", "back_button"}});
        QVERIFY(waitRoute(host, "scanner"));

        // Alone, its reads are confirmed and sent.
        scanTyped(host, uiBedTicket(1));
        QVERIFY(!waitCard(host, "Guest 1", "Accepted").is_null());
        // The bar may still show the count from before the read, and the
        // sync the read asks for may not have gone yet: a tap on Sync sends
        // it or finds it sent, and leaves nothing waiting.
        const QString sent = syncText(host);
        QVERIFY2(sent == "All check-ins are up to date." || sent == "1 check-in sent.", qPrintable(sent));
        QVERIFY(barShows(host, "Awaiting upload 0", 20s));
        screenshot(host, "loopback_host_sent");

        // A door handed the host's code all the same joins over loopback.
        // From then on the host confirms no admission, and both screens say
        // what waits for a host and why.
        const Json payload = host.call(Json{{"cmd", "payload"}});
        QVERIFY(payload.is_string());
        startJoining(door, "Door 2", "loopback_door");
        QVERIFY(waitShown(door, "external_pairing_payload_field"));
        act(door, Json{{"cmd", "type"}, {"name", "external_pairing_payload_field"}, {"text", payload}});
        act(door, Json{{"cmd", "click"}, {"name", "connect_external_pairing_button"}});
        QVERIFY(waitRoute(door, "scanner", 40s));
        QVERIFY(waitShown(door, "scanner_tabs"));

        scanTyped(host, uiBedTicket(2));
        QVERIFY(!waitCard(host, "Guest 2", "Provisionally admitted").is_null());
        QVERIFY(barShows(host, "Waiting for host 1"));
        QCOMPARE(syncText(host), QStringLiteral("1 check-in still waiting. 1 waits for a session host: this station "
                                                "has no session network (Wi-Fi or Ethernet)."));
        screenshot(host, "loopback_host_waiting");
        scanTyped(door, uiBedTicket(3));
        QVERIFY(!waitCard(door, "Guest 3", "Provisionally admitted").is_null());
        QVERIFY(barShows(door, "Waiting for host 1"));
        screenshot(door, "loopback_door_waiting");

        // The host goes: the door, with no LAN address to host on, keeps
        // saying that its reads wait.
        stations.host.kill();
        scanTyped(door, uiBedTicket(4));
        QVERIFY(!waitCard(door, "Guest 4", "Provisionally admitted").is_null());
        QVERIFY(barShows(door, "Waiting for host 2"));
        screenshot(door, "loopback_door_host_gone");
    }
};

KR_TEST_MAIN_WITH_CHILDREN(TestAppStations, {"--ui-station", runUiStation})

#include "tst_app_stations.moc"
