// A list's wire form written once: the whole text is the ManifestWire's, and
// its pages carry every ticket once, in order, under the list's header.

#include "core/errors.h"
#include "lan/manifest_wire_text.h"
#include "lan/session_protocol.h"
#include "support/json_compare.h"

#include <QTest>

using namespace kr;

namespace {

OfflineManifest listOf(int tickets, const std::string &holderPrefix = "Guest ")
{
    OfflineManifest::Fields f;
    f.eventUuid = "ev-1";
    f.eventName = "Gala «Nord»";
    f.manifestHash = "hash-1";
    f.generatedAt = *Timestamp::tryParse("2026-03-14T17:00:00.000");
    f.cursor = "cursor-1";
    f.revision = 4;
    f.trustedRelayPublicKey = "relay-key";
    f.capturePolicy = Json{{"mode", "optional"}, {"revision", 2}};
    f.captureEncryptionKey = Json{{"key_id", "k-1"}};
    for (int i = 0; i < tickets; ++i) {
        TicketSnapshot::Fields t;
        t.eventUuid = "ev-1";
        t.guestTicketUuid = "gt-" + std::to_string(i);
        t.qrPayloadHash = "hash-" + std::to_string(i);
        t.ticketName = "General";
        t.ticketHolderName = holderPrefix + std::to_string(i);
        t.note = i % 3 ? "" : "at the \"side\" door\n";
        t.assigned = i % 2 == 0;
        f.tickets.emplace_back(std::move(t));
    }
    return OfflineManifest(std::move(f));
}

} // namespace

class TestManifestWireText : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void isTheListsWireForm_data()
    {
        QTest::addColumn<int>("tickets");
        QTest::addColumn<QString>("holder");
        QTest::newRow("no tickets") << 0 << "Guest ";
        QTest::newRow("one ticket") << 1 << "Guest ";
        QTest::newRow("texts to escape") << 40 << "Zoë \"Q\" \\ Ünal\t";
    }
    void isTheListsWireForm()
    {
        QFETCH(int, tickets);
        QFETCH(QString, holder);
        const OfflineManifest list = listOf(tickets, holder.toStdString());
        const ManifestWireText text(list);
        QCOMPARE(text.data(), json::dump(manifestWire(list)));
        QCOMPARE(text.ticketCount(), size_t(tickets));
        QCOMPARE(text.pageCount(), size_t(1));
    }

    void pagesCarryEveryTicketOnceInOrder_data()
    {
        QTest::addColumn<int>("tickets");
        QTest::addColumn<int>("pageBytes");
        QTest::addColumn<int>("pages");
        QTest::newRow("no tickets: one empty page") << 0 << 100 << 1;
        QTest::newRow("a ticket a page") << 5 << 1 << 5;
        QTest::newRow("a few a page") << 100 << 2000 << 0;
        QTest::newRow("all on one page") << 100 << (1 << 20) << 1;
    }
    void pagesCarryEveryTicketOnceInOrder()
    {
        QFETCH(int, tickets);
        QFETCH(int, pageBytes);
        QFETCH(int, pages);
        const OfflineManifest list = listOf(tickets);
        const ManifestWireText text(list, size_t(pageBytes));
        if (pages > 0)
            QCOMPARE(text.pageCount(), size_t(pages));
        else
            QVERIFY(text.pageCount() > 1 && text.pageCount() < size_t(tickets));

        const Json whole = manifestWire(list);
        const Json header = manifestWireHeader(list);
        Json carried = Json::array();
        for (size_t i = 0; i < text.pageCount(); ++i) {
            Json page = json::parse(text.pageData(i));
            const auto read = manifestPageOf(page);
            QVERIFY(read);
            QCOMPARE(read->index, i);
            QCOMPARE(read->count, text.pageCount());
            QCOMPARE(read->ticketCount, size_t(tickets));
            // A page of several tickets is no longer than the page size
            // and one ticket more.
            const Json pageTickets = page["tickets"];
            if (pageTickets.size() > 1)
                QVERIFY(json::dump(pageTickets).size() < size_t(pageBytes) + json::dump(pageTickets.back()).size() + 2);
            for (const auto &ticket : pageTickets)
                carried.push_back(ticket);
            page.erase("tickets");
            page.erase("page");
            KR_COMPARE_JSON(page, header);
        }
        KR_COMPARE_JSON(carried, whole["tickets"]);
        // A page reads as a manifest of its own: the header with its tickets.
        QCOMPARE(applyManifestWire(std::nullopt, json::parse(text.pageData(0))).manifestHash(), list.manifestHash());
    }

    void aPageThatDoesNotSayWhichItIsIsRefused_data()
    {
        QTest::addColumn<QString>("page");
        QTest::newRow("not an object") << R"("first")";
        QTest::newRow("index past the count") << R"({"index":2,"count":2,"ticket_count":10})";
        QTest::newRow("no pages") << R"({"index":0,"count":0,"ticket_count":0})";
        QTest::newRow("a negative index") << R"({"index":-1,"count":2,"ticket_count":10})";
        QTest::newRow("a fraction") << R"({"index":0.5,"count":2,"ticket_count":10})";
        QTest::newRow("no ticket count") << R"({"index":0,"count":2})";
    }
    void aPageThatDoesNotSayWhichItIsIsRefused()
    {
        QFETCH(QString, page);
        Json data = Json::object();
        data["page"] = json::parse(page.toStdString());
        QVERIFY_THROWS_EXCEPTION(FormatError, manifestPageOf(data));
        QVERIFY(!manifestPageOf(Json{{"tickets", Json::array()}}));
    }
};

QTEST_GUILESS_MAIN(TestManifestWireText)

#include "tst_manifest_wire_text.moc"
