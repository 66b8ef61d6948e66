// The manifest forms a host sends its peers: whole or as a delta, and the
// peer's reading of them.

#include "core/errors.h"
#include "features/networking/session_manifest_wire.h"
#include "support/json_compare.h"

#include <QTest>

using namespace kr;

namespace {

constexpr const char *event = "event-1";

Json ticket(int i, const std::string &holder = {})
{
    return {{"event_uuid", event},
            {"guest_ticket_uuid", "gt-" + std::to_string(i)},
            {"qr_payload_hash", "hash-" + std::to_string(i)},
            {"ticket_name", "General"},
            {"ticket_holder_name", holder.empty() ? "Guest " + std::to_string(i) : holder},
            {"quantity", 1},
            {"check_in_time", i % 2 ? Json("2026-03-14T18:00:00.000") : Json(nullptr)},
            {"assigned", i % 3 != 0}};
}

OfflineManifest manifest(const std::string &hash, const Json &tickets, Json cursor = "c-1")
{
    return OfflineManifest::fromJson(Json{{"event_uuid", event},
                                          {"event_name", "Gala"},
                                          {"manifest_hash", hash},
                                          {"generated_at", "2026-03-14T17:00:00.000"},
                                          {"cursor", cursor},
                                          {"capture_policy", {{"mode", "optional"}, {"revision", 2}}},
                                          {"trusted_relay_public_key", "relay-key"},
                                          {"revision", 4},
                                          {"server_checked_in_count", 12},
                                          {"tickets", tickets}});
}

Json tickets(int count)
{
    Json list = Json::array();
    for (int i = 0; i < count; ++i)
        list.push_back(ticket(i));
    return list;
}

std::vector<std::string> holders(const OfflineManifest &m)
{
    std::vector<std::string> out;
    for (const auto &t : m.tickets())
        out.push_back(t.qrPayloadHash() + ":" + t.ticketHolderName());
    return out;
}

} // namespace

class TestSessionManifestWire : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void theWholeFormReadsBackUnchanged()
    {
        const auto m = manifest("m1", tickets(4));
        const Json wire = manifestWire(m);
        std::vector<std::string> keys;
        for (const auto &item : wire.items())
            keys.push_back(item.key());
        QCOMPARE(keys, (std::vector<std::string>{"event_uuid", "event_name", "manifest_hash", "generated_at",
                                                 "stale_after_minutes", "ticket_protocol", "cursor",
                                                 "admission_time_contract_version", "capture_policy",
                                                 "capture_encryption_key", "trusted_relay_public_key", "revision",
                                                 "server_checked_in_count", "server_updated_at", "tickets"}));
        KR_COMPARE_JSON(wire["tickets"][0]["assigned"], false);
        KR_COMPARE_JSON(wire["tickets"][1]["check_in_time"], wire["tickets"][1]["initial_check_in_time"]);
        KR_COMPARE_JSON(manifestWire(OfflineManifest::fromJson(wire)), wire);
        KR_COMPARE_JSON(manifestWire(applyManifestWire(std::nullopt, wire)), wire);
    }

    void changesTravelAsADeltaWhileTheyAreFewer_data()
    {
        QTest::addColumn<int>("changed");
        QTest::addColumn<int>("removed");
        QTest::addColumn<bool>("delta");
        QTest::newRow("3 changed, 2 removed of 10") << 3 << 2 << true;
        QTest::newRow("6 changed, 4 removed of 10") << 6 << 4 << false;
        QTest::newRow("nothing changed") << 0 << 0 << true;
    }
    void changesTravelAsADeltaWhileTheyAreFewer()
    {
        QFETCH(int, changed);
        QFETCH(int, removed);
        QFETCH(bool, delta);
        // The previous list has `removed` tickets more than the next one.
        const auto previous = manifest("m1", tickets(10 + removed));
        Json next = tickets(10);
        for (int i = 0; i < changed; ++i)
            next[size_t(i)]["ticket_holder_name"] = "Changed " + std::to_string(i);
        const auto nextManifest = manifest("m2", next, "c-2");
        const Json wire = manifestUpdateWire(previous, nextManifest);
        QCOMPARE(wire.contains("delta"), delta);
        if (delta) {
            KR_COMPARE_JSON(wire["base_manifest_hash"], "m1");
            KR_COMPARE_JSON(wire["base_cursor"], "c-1");
            QCOMPARE(int(wire["removed_payload_hashes"].size()), removed);
            QCOMPARE(int(wire["tickets"].size()), changed);
        }
        std::optional<OfflineManifest> result;
        try {
            result = applyManifestWire(previous, wire);
        } catch (const std::exception &e) {
            QFAIL(e.what());
        }
        const auto applied = *result;
        QCOMPARE(holders(applied), holders(nextManifest));
        QCOMPARE(applied.manifestHash(), std::string("m2"));
        QCOMPARE(applied.cursor(), std::optional<std::string>("c-2"));
        QVERIFY(applied.capturePolicy() == nextManifest.capturePolicy());
    }

    void anEmptyListIsAlwaysSentWhole()
    {
        QVERIFY(!manifestUpdateWire(manifest("m1", tickets(3)), manifest("m2", Json::array())).contains("delta"));
    }

    void deltasApplyOnlyToTheirBase_data()
    {
        QTest::addColumn<int>("base");
        QTest::newRow("no manifest held") << 0;
        QTest::newRow("another hash") << 1;
        QTest::newRow("another cursor") << 2;
        QTest::newRow("held cursor null, delta names one") << 3;
    }
    void deltasApplyOnlyToTheirBase()
    {
        QFETCH(int, base);
        const auto previous = manifest("m1", tickets(10));
        Json next = tickets(10);
        next[0]["ticket_holder_name"] = "Changed";
        const Json wire = manifestUpdateWire(previous, manifest("m2", next));
        std::optional<OfflineManifest> held;
        if (base == 1)
            held = manifest("m0", tickets(10));
        if (base == 2)
            held = manifest("m1", tickets(10), "c-0");
        if (base == 3)
            held = manifest("m1", tickets(10), nullptr);
        try {
            applyManifestWire(held, wire);
            QFAIL("a delta on another base applied");
        } catch (const FormatError &error) {
            QCOMPARE(std::string(error.what()), std::string("Manifest delta base is missing."));
        }
    }

    void deltaTicketsReplaceInPlaceAndNewOnesAppend()
    {
        const auto previous = manifest("m1", tickets(10));
        Json wire = manifestUpdateWire(previous, manifest("m2", tickets(10)));
        wire["removed_payload_hashes"] = {"hash-2", "hash-unknown"};
        wire["tickets"] = {ticket(5, "Fifth again"), ticket(42)};
        const auto applied = applyManifestWire(previous, wire);
        const auto list = holders(applied);
        QCOMPARE(list.size(), size_t(10));
        QCOMPARE(list[4], std::string("hash-5:Fifth again"));
        QCOMPARE(list.back(), std::string("hash-42:Guest 42"));
        QVERIFY(std::find(list.begin(), list.end(), "hash-2:Guest 2") == list.end());
    }
};

QTEST_GUILESS_MAIN(TestSessionManifestWire)
#include "tst_session_manifest_wire.moc"
