// Stations on the bed whose link goes bad while the host stays up: a relay
// in the hub loses, delays or cuts the frames of one station's port. The
// peers read a new ticket every 20 ms at both doors throughout.

#include "support/bed_session.h"
#include "support/child_main.h"
#include "support/link_relay.h"

#include <QTest>

using namespace kr;
using namespace kr::test;

// A row's faults, as a table cell.
struct LinkFaultsRow {
    LinkFaults faults;
};
Q_DECLARE_METATYPE(LinkFaultsRow)

class TestSessionBadLinks : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The host stays up but one station's link goes bad for half a minute,
    // as a venue's Wi-Fi does: it loses frames, delays them, or drops out
    // again and again. Its peers may elect a standby meanwhile, yet no term
    // gets two masters, no door is told to admit a holder another door was
    // told to admit, and every scan ends committed everywhere.
    void badLinks_data()
    {
        QTest::addColumn<int>("station");
        QTest::addColumn<LinkFaultsRow>("faults");
        QTest::newRow("master, half lost") << 1 << LinkFaultsRow{{.lossPercent = 50}};
        QTest::newRow("master, seven in ten lost") << 1 << LinkFaultsRow{{.lossPercent = 70}};
        QTest::newRow("master, nine in ten lost") << 1 << LinkFaultsRow{{.lossPercent = 90}};
        QTest::newRow("peer, nine in ten lost") << 3 << LinkFaultsRow{{.lossPercent = 90}};
        QTest::newRow("master, 1-2 s late")
            << 1 << LinkFaultsRow{{.delay = std::chrono::milliseconds(1000), .jitter = std::chrono::milliseconds(1000)}};
        QTest::newRow("master, flapping")
            << 1 << LinkFaultsRow{{.up = std::chrono::milliseconds(3000), .down = std::chrono::milliseconds(9000)}};
    }
    void badLinks()
    {
        QFETCH(int, station);
        QFETCH(LinkFaultsRow, faults);
        BedSession session(3, 4000);
        if (!session.whyNot().isEmpty())
            QSKIP(qPrintable(session.whyNot()));
        QString why;
        const auto relay = LinkRelay::insert(session.bed(), station, &why);
        if (!relay)
            QSKIP(qPrintable("no relay on the bed: " + why));
        int ticket = 1;
        if (!hostAndSettle(session, ticket))
            return;

        const int first = ticket;
        relay->setFaults(faults.faults);
        ticket = readAtDoorsUntil(session, {2, 3}, ticket, std::chrono::seconds(30), [] { return false; });
        relay->clear();
        const int64_t healedAt = steadyMicros();
        ticket = readAtDoorsUntil(session, {2, 3}, ticket, std::chrono::seconds(30),
                                  [&] { return oneMasterNow(session, {1, 2, 3}, 0).master > 0; });
        const auto settled = waitForOneMaster(session, {1, 2, 3}, 0, std::chrono::seconds(30));
        QVERIFY2(settled.master > 0, "no single master");
        const int64_t settledAt = steadyMicros();
        readAtDoorsUntil(session, {2, 3}, ticket, std::chrono::seconds(3), [] { return false; });
        for (int i = 1; i <= 3; ++i)
            session.noteRoles(i);
        QStringList terms;
        for (const auto &[term, devices] : session.masters())
            terms << QString("%1: %2").arg(term).arg(QString::fromStdString(*devices.begin()));
        const QString twice = doorsToldTwice(session);
        qInfo("masters by term: %s; tickets %d-%d read at doors 2 and 3; told admit at two doors: %lld; one master "
              "%lld ms after the link healed; relay passed %lld frames, dropped %lld",
              qPrintable(terms.join(", ")), first, ticket - 1, twice.isEmpty() ? 0LL : (long long)twice.split(", ").size(),
              (long long)(settledAt - healedAt) / 1000, relay->passed(), relay->dropped());
        QCOMPARE(termsWithTwoMasters(session), QString());
        QCOMPARE(twice, QString());
        std::set<std::string> ids;
        for (const auto &[t, cards] : session.told()) {
            for (const auto &card : cards)
                ids.insert(card["client_scan_id"].get<std::string>());
        }
        QVERIFY2(allCommittedEverywhere(session, {1, 2, 3}, ids, std::chrono::seconds(30), &why), qPrintable(why));
    }
};

KR_TEST_MAIN_WITH_CHILDREN(TestSessionBadLinks, {"--station", runSessionStation})

#include "tst_session_bad_links.moc"
