// The models of the guest search sheet, the guest capture sheet and the match
// chooser, driven without views on a navigator of their own, over a real
// scan controller and store on virtual time.

#include "screens/scanner/guest_capture_sheet.h"
#include "screens/scanner/guest_search_sheet.h"

#include "support/await.h"
#include "support/host_bed.h"
#include "support/json_compare.h"
#include "support/scan_station.h"
#include "support/sheet_screens.h"
#include "support/task_probe.h"
#include "ui/dialogs.h"

#include <QSignalSpy>
#include <QTest>

using namespace kr;
using namespace kr::test;
using namespace std::chrono_literals;

namespace {

// `count` tickets named "Ada Lovelace <n>", then "Adam Smith", "Bradley Cooper"
// and an unassigned "Ada Unassigned" (ticket count + 3), under a policy of `mode`.
OfflineManifest namedList(int count, int64_t revision = 1, std::string mode = "optional")
{
    // The list needs three tickets beyond `count`, because the fixed holders below go into tickets
    // count + 1 to count + 3. With a count of 3 that makes six tickets, and the sixth is the
    // unassigned one.
    auto f = scanStationManifest(count + 3, revision);
    for (int n = 1; n <= count; ++n) {
        // The fields are edited in a copy, so the change reaches the list only when a new snapshot
        // is written back to the same place.
        auto t = f.tickets[size_t(n - 1)].fields();
        t.ticketHolderName = "Ada Lovelace " + std::to_string(n);
        // The first ticket carries a masked e-mail and a phone that is present but empty; the
        // other Lovelaces have neither. An empty phone must add nothing to a row's subtitle, which
        // the test of the chosen row compares in full.
        t.maskedEmail = n == 1 ? std::optional<std::string>("a***@example.test") : std::nullopt;
        t.maskedPhone = n == 1 ? std::optional<std::string>("") : std::nullopt;
        f.tickets[size_t(n - 1)] = TicketSnapshot(t);
    }
    // Takes the ticket's one-based number, like the loop above, and so subtracts one to reach its
    // place in the list.
    const auto name = [&](int n, const char *holder, bool assigned = true) {
        auto t = f.tickets[size_t(n - 1)].fields();
        t.ticketHolderName = holder;
        t.assigned = assigned;
        f.tickets[size_t(n - 1)] = TicketSnapshot(t);
    };
    name(count + 1, "Adam Smith");
    name(count + 2, "Bradley Cooper");
    name(count + 3, "Ada Unassigned", false);
    // The policy's own revision stays 1 whatever the list's revision is, so a caller that raises
    // `revision` and changes `mode` alters only the list's revision and the mode.
    f.capturePolicy = Json{{"mode", mode}, {"revision", 1}};
    f.captureEncryptionKey = CaptureBackendKey("event-key-1", "unused").toJson();
    return OfflineManifest(std::move(f));
}

// Opens the sheet as its callers would and hands back the model now on top. The probe is built
// inside the caller's optional, so the caller keeps the running task and can later read the
// sheet's answer from it. The model is looked up without waiting, so the sheet has to be on the
// navigator as soon as the task starts. No test uses the returned pointer after the sheet has
// closed.
GuestSearchSheetModel *openSearch(SheetScreens &screens, std::shared_ptr<ScanController> controller,
                                  std::optional<TaskProbe<std::optional<GuestSearchMatch>>> &result)
{
    result.emplace(openGuestSearchSheet(&screens.navigator, controller.get()));
    return screens.topModel<GuestSearchSheetModel>();
}

// Waits for the search in progress, whether it succeeds or fails: a failed page also ends loading,
// so a caller that expects rows must check them itself. It returns at once when nothing is
// loading, which means that the model has to report loading from within the call that starts the
// search.
bool settled(const GuestSearchSheetModel &model)
{
    return spinFor([&] { return !model.loading(); });
}

} // namespace

// The tests share no state: each one builds the station, controller and navigator it needs on its
// own stack. The order of those locals matters, because the sheets hold plain pointers to the
// controller and the navigator. Declared first, these are destroyed after the probe that holds the
// sheet's task.
class TestGuestSheetModels : public ScanStationTest {
    Q_OBJECT

private Q_SLOTS:
    // All three rows hold fewer than two letters, though two of them are long enough as typed: "
    // " has two characters and " b " has three. A length check that counted the spaces would start
    // a search for them.
    void searchSheetStartsEmptyAndWaitsForTwoLetters_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::newRow("one letter") << "a";
        QTest::newRow("two spaces") << "  ";
        QTest::newRow("a letter among spaces") << " b ";
    }

    void searchSheetStartsEmptyAndWaitsForTwoLetters()
    {
        QFETCH(QString, typed);
        ScanStation station({.manifest = namedList(3), .host = false});
        auto controller = station.makeController();
        SheetScreens screens;
        std::optional<TaskProbe<std::optional<GuestSearchMatch>>> result;
        auto *model = openSearch(screens, controller, result);
        QCOMPARE(screens.top(), QStringLiteral("scanner-guest-search"));
        QCOMPARE(model->body(), QStringLiteral("hint"));
        model->setQuery(typed);
        QVERIFY(!model->loading());
        QCOMPARE(model->body(), QStringLiteral("hint"));
        // Lets the event loop run for a moment, so that a search started by mistake would have
        // time to bring its rows before they are checked.
        QTest::qWait(20);
        QVERIFY(model->rows().isEmpty());
        // Closing it any other way than by a row gives nothing.
        QVERIFY(screens.navigator.dismissTopPopup());
        // The popup is gone at once, but the task that waited for it ends through the event loop,
        // so its empty result has to be waited for.
        QVERIFY(spinFor([&] { return result->done(); }));
        QVERIFY(!result->value());
    }

    // Two letters and then a third typed at once: only the three-letter
    // answer is ever shown, whichever finishes first.
    void aStaleSearchAnswerIsDropped()
    {
        ScanStation station({.manifest = namedList(3), .host = false});
        auto controller = station.makeController();
        // The model works without its sheet here: it needs only the controller, and nothing in
        // this test chooses a row.
        GuestSearchSheetModel model(controller.get());
        std::vector<int> shownCounts;
        // Notes the row count at each change made while nothing is loading. The final rows alone
        // would not show that a stale answer had been displayed for a moment and then replaced; a
        // second entry in this list does.
        connect(&model, &GuestSearchSheetModel::changed, &model, [&] {
            if (!model.loading())
                shownCounts.push_back(int(model.rows().size()));
        });
        // Both queries are set before the event loop runs again, so the second one overtakes the
        // first while that is still unanswered.
        model.setQuery("ad");
        model.setQuery("ada");
        QVERIFY(model.loading());
        QVERIFY(settled(model));
        // Loading ends with the newer answer, so the older one may still be on its way. The extra
        // wait gives it the chance to arrive and do harm.
        QTest::qWait(50);
        // "ad" would also have matched "Bradley Cooper".
        QCOMPARE(model.rows().size(), qsizetype(5));
        // The five are three Lovelaces, "Adam Smith" and "Ada Unassigned". A single entry means
        // that one settled state was shown and no other.
        QCOMPARE(shownCounts, std::vector<int>{5});
        QCOMPARE(model.body(), QStringLiteral("list"));
    }

    // The two counts lie on either side of the page size: a full page with nothing after it, and a
    // full page with one more match behind it.
    void pagesOfFifty_data()
    {
        QTest::addColumn<int>("count");
        QTest::newRow("exactly 50") << 50;
        QTest::newRow("51") << 51;
    }

    void pagesOfFifty()
    {
        QFETCH(int, count);
        ScanStation station({.manifest = namedList(count), .host = false});
        auto controller = station.makeController();
        GuestSearchSheetModel model(controller.get());
        // This part of the name belongs to the numbered holders alone, so the number of matches
        // equals `count` although the list has three tickets more.
        model.setQuery("Lovelace");
        QVERIFY(settled(model));
        QCOMPARE(model.rows().size(), qsizetype(50));
        // A full page is not in itself a sign of more: with exactly 50 matches the sheet offers no
        // further page, and the count has no plus sign.
        if (count == 50) {
            QVERIFY(!model.hasMore());
            QCOMPARE(model.countText(), QStringLiteral("Showing 50 matching tickets"));
            return;
        }
        QVERIFY(model.hasMore());
        QCOMPARE(model.countText(), QStringLiteral("Showing 50+ matching tickets"));
        model.loadMore();
        QVERIFY(model.loading());
        // The rows stay while the next page loads.
        QCOMPARE(model.body(), QStringLiteral("list"));
        QVERIFY(settled(model));
        QCOMPARE(model.rows().size(), qsizetype(51));
        QVERIFY(!model.hasMore());
        // The second page is added below the first, so the 51st holder is the last row and the
        // first 50 stay where they were.
        QCOMPARE(model.rows().last().toMap()["title"].toString(), QStringLiteral("Ada Lovelace 51"));
        QCOMPARE(model.countText(), QStringLiteral("Showing 51 matching tickets"));
    }

    // A failed "Load more" keeps the rows and offers the search again, which
    // reloads from the first page with the rows still shown.
    void aFailedPageKeepsTheRows()
    {
        ScanStation station({.manifest = namedList(51), .host = false});
        auto controller = station.makeController();
        GuestSearchSheetModel model(controller.get());
        model.setQuery("lovelace");
        QVERIFY(settled(model));
        QCOMPARE(model.rows().size(), qsizetype(50));

        // Closing the account's scope takes the store away from under the model, so the next page
        // cannot be read.
        await(station.database().deactivateScope());
        model.loadMore();
        QVERIFY(settled(model));
        QCOMPARE(model.error(), QStringLiteral("Could not search guests. Try again."));
        QCOMPARE(model.rows().size(), qsizetype(50));
        QCOMPARE(model.body(), QStringLiteral("list"));

        // The same account's scope is opened again, so the ticket list saved before is there for
        // the retry to find.
        await(station.database().activateAccountScope(station.account().scannerUserId()));
        const auto generation = model.searchGeneration();
        model.retry();
        // The retry counts as a new search from the moment it is called. The old error is cleared
        // straight away too, while the 50 rows remain on view until the answer comes.
        QCOMPARE(model.searchGeneration(), generation + 1);
        QVERIFY(model.loading());
        QCOMPARE(model.rows().size(), qsizetype(50));
        QVERIFY(model.error().isEmpty());
        QVERIFY(settled(model));
        // Still 50 rows and not 51: the retry reads the first page again and does not carry on
        // with the page that failed, so there is more to load once again.
        QCOMPARE(model.rows().size(), qsizetype(50));
        QVERIFY(model.hasMore());

        // With nothing shown, the failure is the body and its button starts afresh.
        await(station.database().deactivateScope());
        model.setQuery("smith");
        QVERIFY(settled(model));
        QCOMPARE(model.body(), QStringLiteral("error"));
    }

    // A new ticket list repeats the search; a scan does not.
    void theSheetFollowsTheTicketList()
    {
        ScanStation station({.manifest = namedList(3), .host = false});
        auto controller = station.makeController();
        GuestSearchSheetModel model(controller.get());
        model.setQuery("ada");
        QVERIFY(settled(model));
        const auto generation = model.searchGeneration();

        // The first ticket has a named holder, so this read ends without asking for guest details
        // and the two form callbacks can be left empty.
        QVERIFY(await(controller->submit("TICKET-1", ScanSource::camera, {}, {})));
        // Gives a wrongly repeated search time to start; without the wait the unchanged generation
        // would prove little.
        QTest::qWait(20);
        QCOMPARE(model.searchGeneration(), generation);

        // The new list has a higher revision and one Lovelace more, so "ada" goes from 3 + 2 = 5
        // matches to 4 + 2 = 6. The search restarts inside this call, as the check right after it
        // shows.
        controller->updateManifest(namedList(4, 2));
        QCOMPARE(model.searchGeneration(), generation + 1);
        // The old rows stay until the new list's first page replaces them.
        QCOMPARE(model.rows().size(), qsizetype(5));
        QVERIFY(settled(model));
        QCOMPARE(model.rows().size(), qsizetype(6));
    }

    // Only a row that can be checked in closes the sheet, with its match.
    void aRowThatCanBeCheckedInIsTheResult()
    {
        ScanStation station({.manifest = namedList(3), .host = false});
        auto controller = station.makeController();
        SheetScreens screens;
        std::optional<TaskProbe<std::optional<GuestSearchMatch>>> result;
        auto *model = openSearch(screens, controller, result);
        model->setQuery("ada");
        QVERIFY(settled(*model));
        // The rows are copied before anything is chosen, since a successful choice closes the
        // sheet that owns the model.
        const auto rows = model->rows();
        QCOMPARE(rows.size(), qsizetype(5));
        // The subtitle joins the ticket's name, its state and the masked e-mail with middle dots.
        // The holder's empty phone leaves no dot at the end.
        QCOMPARE(rows[0].toMap()["subtitle"].toString(),
                 QStringLiteral("General \u00b7 Ready to check in \u00b7 a***@example.test"));
        QCOMPARE(rows[4].toMap()["title"].toString(), QStringLiteral("Ada Unassigned"));
        QCOMPARE(rows[4].toMap()["enabled"].toBool(), false);
        // The unassigned ticket is listed, but its row is disabled, and choosing it by index must
        // be refused by the model itself because no view stands in between.
        model->choose(4);
        QVERIFY(!result->done());
        // Rows count from zero, so this is "Ada Lovelace 2". Had the refused choice above merely
        // been late, the result would name the unassigned ticket instead.
        model->choose(1);
        QVERIFY(spinFor([&] { return result->done(); }));
        const auto match = result->value();
        QVERIFY(match);
        QCOMPARE(match->ticket.ticketHolderName(), std::string("Ada Lovelace 2"));
        QVERIFY(match->canCheckIn);
        // Only the navigator's base route is left, so the choice also closed the sheet.
        QCOMPARE(screens.navigator.depth(), 1);
    }

    // ---- Guest capture sheet ----

    void theFormValidatesBeforeItAnswers()
    {
        SheetScreens screens;
        // The form depends on the ticket and the policy alone, so no station or controller is
        // needed. It takes any ticket, here one that already has a holder.
        TaskProbe<GuestCaptureDecision> decision(openGuestCaptureSheet(
            &screens.navigator, namedList(3).tickets()[0], GuestCapturePolicy(GuestCaptureMode::required, 1)));
        QCOMPARE(screens.top(), QStringLiteral("unassigned-guest-capture"));
        auto *form = screens.topModel<GuestCaptureSheetModel>();
        QVERIFY(!form->canSkip());
        QCOMPARE(form->instruction(),
                 QStringLiteral("Enter a full name and an email address or WhatsApp number to check in."));
        QCOMPARE(form->countries().size(), qsizetype(10));
        QCOMPARE(form->countries()[0].toMap()["label"].toString(), QStringLiteral("Nigeria (+234)"));
        QCOMPARE(form->countryCode(), QStringLiteral("NG"));

        form->setFullName("Ada Guest");
        // A name alone is not enough: at least one way to reach the guest has to be given. A
        // failed attempt leaves the form open and its fields as they were.
        form->checkIn();
        QCOMPARE(form->error(), QStringLiteral("Enter an email address or WhatsApp number."));
        form->setEmail("not an address");
        form->checkIn();
        QCOMPARE(form->error(), QStringLiteral("Enter a valid email address."));
        QCOMPARE(form->errorField(), QStringLiteral("email"));
        QCOMPARE(form->fullName(), QStringLiteral("Ada Guest"));
        QVERIFY(!decision.done());
        // Still wrong, the message stays; right, it goes.
        form->setEmail("still not");
        // The message is checked again on each edit of the field it belongs to, so another wrong
        // address keeps it and a valid one clears it without a new attempt.
        QCOMPARE(form->error(), QStringLiteral("Enter a valid email address."));
        form->setEmail("ada@example.test");
        QCOMPARE(form->error(), QString());
        QCOMPARE(form->errorField(), QString());

        // A number with "+" and its own country code, whatever is selected.
        form->setEmail("");
        // A country other than the preselected first one is chosen, to show that the selection has
        // no effect on a number that begins with "+". The spaces are dropped: "+44 7700 900123"
        // becomes "+447700900123".
        form->setCountryIndex(2);
        form->setWhatsappPhone("+44 7700 900123");
        form->checkIn();
        // A second press while the first is still closing the form must change nothing; the depth
        // of 1 at the end shows that no other route was closed by it.
        form->checkIn();
        QVERIFY(spinFor([&] { return decision.done(); }));
        const auto answer = decision.value();
        QVERIFY(!answer.cancelled);
        QVERIFY(answer.contact);
        QCOMPARE(answer.contact->whatsappPhone(), std::string("+447700900123"));
        QCOMPARE(screens.navigator.depth(), 1);
    }

    // An empty answer means that no question is expected. Spaces alone count as nothing typed, so
    // that row skips as directly as the empty one.
    void skipping_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("answer");
        QTest::newRow("nothing typed") << "" << "";
        QTest::newRow("only spaces") << "   " << "";
        QTest::newRow("a name, kept") << "Ada" << "keep";
        QTest::newRow("a name, discarded") << "Ada" << "discard";
        QTest::newRow("a name, question dismissed") << "Ada" << "dismiss";
    }

    void skipping()
    {
        QFETCH(QString, typed);
        QFETCH(QString, answer);
        SheetScreens screens;
        TaskProbe<GuestCaptureDecision> decision(openGuestCaptureSheet(
            &screens.navigator, namedList(3).tickets()[0], GuestCapturePolicy(GuestCaptureMode::optional, 1)));
        auto *form = screens.topModel<GuestCaptureSheetModel>();
        QVERIFY(form->canSkip());
        form->setFullName(typed);
        form->skip();
        if (!answer.isEmpty()) {
            QCOMPARE(screens.top(), QStringLiteral("discard-guest-capture"));
            auto *question = screens.topModel<ConfirmationDialogModel>();
            QCOMPARE(question->title(), QStringLiteral("Discard guest details?"));
            QCOMPARE(question->cancelLabel(), QStringLiteral("Keep editing"));
            QCOMPARE(question->confirmLabel(), QStringLiteral("Discard and check in"));
            // Dismissing the question has to mean the same as "Keep editing", so that typed
            // details are lost only through an explicit choice.
            if (answer == "dismiss")
                screens.navigator.dismissTopPopup();
            else
                question->answer(answer == "discard");
            // The answer reaches the form through the event loop. Without this wait the checks
            // could pass before the form had a chance to react wrongly.
            QTest::qWait(20);
            if (answer != "discard") {
                QCOMPARE(screens.top(), QStringLiteral("unassigned-guest-capture"));
                QCOMPARE(form->fullName(), typed);
                QVERIFY(!decision.done());
                // Now the form itself is closed, which cancels the check-in. That differs from
                // skipping, which checks the guest in without details.
                screens.navigator.dismissTopPopup();
                QVERIFY(spinFor([&] { return decision.done(); }));
                QVERIFY(decision.value().cancelled);
                return;
            }
        }
        QVERIFY(spinFor([&] { return decision.done(); }));
        QVERIFY(!decision.value().cancelled);
        // A skip is neither cancelled nor does it carry a contact; a caller has to look at both to
        // tell the three outcomes apart.
        QVERIFY(!decision.value().contact);
        QCOMPARE(screens.navigator.depth(), 1);
    }

    // The sheet is the read's form: skipping after the policy turned required
    // while it was open fails the read; closing it cancels the read.
    void theFormInsideARead_data()
    {
        QTest::addColumn<bool>("closeIt");
        QTest::newRow("skipped after the policy turned required") << false;
        QTest::newRow("closed") << true;
    }

    void theFormInsideARead()
    {
        QFETCH(bool, closeIt);
        ScanStation station({.manifest = namedList(3), .host = false});
        auto controller = station.makeController();
        SheetScreens screens;
        // With a count of 3, ticket 6 is the unassigned one, so the read stops halfway and opens
        // the form through the callback. The probe keeps the read alive while the test acts on the
        // form.
        TaskProbe<std::optional<ScanResultCardModel>> read(
            controller->submit("TICKET-6", ScanSource::camera, guestCaptureRequester(&screens.navigator),
                               guestMatchConfirmer(&screens.navigator)));
        QVERIFY(spinFor([&] { return screens.top() == QStringLiteral("unassigned-guest-capture"); }));
        auto *form = screens.topModel<GuestCaptureSheetModel>();
        QVERIFY(form->canSkip());
        if (closeIt) {
            screens.navigator.dismissTopPopup();
            QVERIFY(spinFor([&] { return read.done(); }));
            // A cancelled read returns no card and leaves no result behind in the controller.
            QVERIFY(!read.value());
            QVERIFY(controller->results().empty());
            return;
        }
        // The form was opened under the optional policy and still allows skipping. The controller
        // has to hold the answer against the policy in force when it arrives, and here it turns
        // the skip into a failed card.
        controller->updateManifest(namedList(3, 2, "required"));
        form->skip();
        QVERIFY(spinFor([&] { return read.done(); }));
        const auto card = read.value();
        QVERIFY(card);
        QCOMPARE(card->status(), ScanStatus::processingFailed);
        QCOMPARE(card->message(), std::string("Guest details are now required. Scan again."));
    }

    // ---- Match chooser ----

    void theChooserNeedsCandidates_data()
    {
        // The rows fall into two kinds. A missing or empty list, or one without a single object in
        // it, means that there is nobody to choose. A list or an id of the wrong type is an error.
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("malformed");
        QTest::newRow("none") << R"({"candidates":[]})" << false;
        QTest::newRow("missing") << R"({})" << false;
        QTest::newRow("no maps") << R"({"candidates":[1,"two",null]})" << false;
        QTest::newRow("not a list") << R"({"candidates":{"guest_uuid":"g-1"}})" << true;
        QTest::newRow("an id that is no text") << R"({"candidates":[{"guest_uuid":7}]})" << true;
    }

    void theChooserNeedsCandidates()
    {
        QFETCH(QString, answer);
        QFETCH(bool, malformed);
        SheetScreens screens;
        TaskProbe<std::optional<Json>> choice(showGuestMatchChooser(&screens.navigator, json::parse(answer.toStdString())));
        // No waiting here: without candidates the task must finish inside the call, and the
        // unchanged depth shows that no sheet was opened.
        QVERIFY(choice.done());
        QCOMPARE(screens.navigator.depth(), 1);
        if (malformed) {
            QVERIFY(choice.failed());
            // The probe keeps the failure, and asking for its value throws it again, so the type
            // of the error can be checked.
            QVERIFY_THROWS_EXCEPTION(FormatError, choice.value());
        } else {
            QVERIFY(!choice.value());
        }
    }

    void theChooserGivesTheChosenGuest_data()
    {
        QTest::addColumn<bool>("confirm");
        QTest::newRow("confirmed") << true;
        QTest::newRow("cancelled") << false;
    }

    void theChooserGivesTheChosenGuest()
    {
        QFETCH(bool, confirm);
        SheetScreens screens;
        // The text entry between the two guests is passed over rather than failing the answer. The
        // second guest has only an id, which is enough to be listed.
        const Json answer = json::parse(R"({"candidates":[{"guest_uuid":"g-1","full_name":"Ada G.",
            "masked_email":"a***@example.test","masked_phone":"+234***123"},"skip me",{"guest_uuid":"g-2"}],
            "guest_confirmation":{"token":"proof-1"}})");
        TaskProbe<std::optional<Json>> choice(showGuestMatchChooser(&screens.navigator, answer));
        QCOMPARE(screens.top(), QStringLiteral("confirm-captured-guest-match"));
        auto *chooser = screens.topModel<GuestMatchChooserModel>();
        const auto rows = chooser->rows();
        QCOMPARE(rows.size(), qsizetype(2));
        QCOMPARE(rows[0].toMap()["title"].toString(), QStringLiteral("Ada G."));
        QCOMPARE(rows[0].toMap()["subtitle"].toString(), QStringLiteral("a***@example.test\n+234***123"));
        // Without a name the row falls back to "Guest", and without masked contacts its subtitle
        // is empty.
        QCOMPARE(rows[1].toMap()["title"].toString(), QStringLiteral("Guest"));
        QCOMPARE(rows[1].toMap()["subtitle"].toString(), QString());
        // Nothing to confirm before a guest is chosen.
        chooser->confirm();
        QVERIFY(!choice.done());
        // One guest is selected at a time, so the later selection replaces the earlier.
        chooser->select(1);
        chooser->select(0);
        QCOMPARE(chooser->selectedId(), QStringLiteral("g-1"));
        // Finishing without confirming gives no choice, even though a guest is selected at that
        // moment.
        if (confirm)
            chooser->confirm();
        else
            chooser->finish();
        QVERIFY(spinFor([&] { return choice.done(); }));
        if (!confirm) {
            QVERIFY(!choice.value());
            return;
        }
        // The choice holds the guest's id and the confirmation exactly as it came in; the name and
        // the masked contacts are not sent along.
        KR_COMPARE_JSON(*choice.value(), Json::parse(R"({"guest_uuid":"g-1","guest_confirmation":{"token":"proof-1"}})"));
    }
};

// The models need an event loop but no windows, so an application object without a GUI is enough.
QTEST_GUILESS_MAIN(TestGuestSheetModels)
#include "tst_guest_sheet_models.moc"
