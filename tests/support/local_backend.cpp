/*
 * Plays the scanner backend over HTTP for tests, answering from state held in memory.
 * handleRequest records a request, attaches at most one injected fault and passes it to serve, at
 * once or after the fault's delay. serve lets State::dispatch pick a handler, whose Outcome is
 * either answered or held as a long poll; refusals are thrown as HttpFailure and become error
 * replies. Changes to tickets and capture policy go through appendChange, which numbers them for
 * the delta feed, and wakeWaiters then answers the long polls on the changed events. The setup
 * methods for tests work on the same state directly and expect the event to exist.
 */
#include "support/local_backend.h"

#include "core/crypto.h"
#include "core/raruda_models.h"
#include "core/request_failure.h"
#include "core/scan_hash.h"
#include "core/text.h"
#include "support/local_backend_state.h"

#include <QHostAddress>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QPointer>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QUuid>

#include <algorithm>
#include <ctime>

namespace kr::test {

// ---- Shared helpers ------------------------------------------------------------

std::string newUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

// No access entry reads as "not_requested", so looking up a status never has to create one.
std::string accessStatusOf(const LocalBackend::State::Event &event, const std::string &userUuid)
{
    const auto it = event.access.find(userUuid);
    return it == event.access.end() ? "not_requested" : it->second.status;
}

namespace {

std::string lowerEmail(std::string_view text)
{
    return text::asciiLower(text::trimmed(text));
}

// An e-mail address in lower case; a phone number as its digits, so that a
// number is the same with or without its "+".
std::string identifierKey(std::string_view identifier)
{
    if (identifier.find('@') != std::string_view::npos)
        return lowerEmail(identifier);
    // "+1 (555) 010" becomes "1555010". Text with neither "@" nor a digit gives an empty key.
    std::string digits;
    for (const char c : identifier)
        if (c >= '0' && c <= '9')
            digits += c;
    return digits;
}

// An absent value is sent as null, so the member itself is still there.
Json optionalText(const std::optional<std::string> &value)
{
    return value ? Json(*value) : Json();
}

// The part verifyToken and session have in common; both add the token's expiry to it.
Json operatorJson(const LocalBackend::Operator &op)
{
    Json out = Json::object();
    out["user_uuid"] = op.userUuid;
    out["display_name"] = op.displayName.empty() ? Json() : Json(op.displayName);
    out["email"] = optionalText(op.email);
    out["whatsapp_phone"] = optionalText(op.whatsappPhone);
    out["roles"] = op.roles;
    out["is_admin"] = op.isAdmin;
    return out;
}

} // namespace

std::string LocalBackend::State::nowText() const
{
    return clock.nowUtc().toIso8601();
}

// Throws the 404 that serve turns into the reply, so handlers can use the result without a check.
LocalBackend::State::Event &LocalBackend::State::event(const std::string &eventUuid)
{
    const auto it = events.find(eventUuid);
    if (it == events.end())
        throw HttpFailure{404, "event_not_found", "The event does not exist."};
    return it->second;
}

const LocalBackend::Operator *LocalBackend::State::findOperator(const std::string &userUuid) const
{
    for (const auto &op : operators)
        if (op.userUuid == userUuid)
            return &op;
    return nullptr;
}

// Finds the operator behind the bearer token or throws 401. A missing, unknown or expired token
// and a token whose user is not registered all get the same reply.
const LocalBackend::Operator &LocalBackend::State::authenticate(const Call &call)
{
    const auto bearer = call.received.bearer();
    if (bearer) {
        const auto it = tokens.find(*bearer);
        if (it != tokens.end()) {
            // The expiry moment itself no longer counts as valid.
            if (clock.now().isBefore(it->second.expiresAt)) {
                if (const Operator *op = findOperator(it->second.userUuid))
                    return *op;
            } else {
                tokens.erase(it);
            }
        }
    }
    throw HttpFailure{401, "unauthorized", "Sign in to continue."};
}

// An unknown event gives 404 before access is looked at. Being an admin does not replace an
// approved status here.
LocalBackend::State::Event &LocalBackend::State::approvedEvent(const std::string &eventUuid, const Operator &op)
{
    Event &found = event(eventUuid);
    if (accessStatusOf(found, op.userUuid) != "approved")
        throw HttpFailure{403, "raruda_required", "Access to this event has not been approved."};
    return found;
}

// Sequence 12 becomes "cur_12"; manifest() reads the number back from behind the prefix, so both
// must change together.
std::string LocalBackend::State::cursorText(int64_t seq)
{
    return "cur_" + std::to_string(seq);
}

// Gives the change the next sequence number and remembers the event for wakeWaiters. A change with
// neither ticket nor hash is valid: it moves the cursor so that clients fetch a new capture
// policy. Code that calls this outside a request has to call wakeWaiters afterwards; serve does so
// for the handlers.
void LocalBackend::State::appendChange(Event &event, std::optional<Json> ticket, std::optional<std::string> removedHash)
{
    ++event.seq;
    event.changes.push_back(Change{event.seq, std::move(ticket), std::move(removedHash)});
    event.updatedAt = clock.nowUtc();
    changedEvents.insert(event.setup.eventUuid);
}

Json *LocalBackend::State::findTicket(Event &event, const std::string &payloadHash)
{
    for (Json &ticket : event.tickets)
        if (ticket["qr_payload_hash"] == payloadHash)
            return &ticket;
    return nullptr;
}

Json LocalBackend::State::policyJson(const Event &event) const
{
    Json data = Json::object();
    data["mode"] = guestCaptureModeName(event.captureMode);
    data["revision"] = event.policyRevision;
    // The proof covers mode and revision only, so it is added to a copy and does not become part
    // of what it signs.
    Json policy = data;
    policy["proof"] = signer.proof("capture_policy", event.setup.eventUuid, data);
    return policy;
}

// Makes a key the first time one is needed and keeps it from then on, so a policy switched off and
// on again does not change the key clients encrypt to.
void LocalBackend::State::ensureCaptureKey(Event &event)
{
    if (event.captureKey)
        return;
    event.captureKey = crypto::RsaKey::generate(2048);
    // The key id follows from the key: "kr-" and the first 16 hex digits of the SHA-256 of its
    // public PEM.
    event.captureKid = "kr-" + crypto::sha256Hex(event.captureKey->toPublicKeyPem()).substr(0, 16);
}

Json LocalBackend::State::captureKeyJson(const Event &event) const
{
    if (!event.captureKey)
        return Json();
    return CaptureBackendKey(event.captureKid, event.captureKey->toPublicKeyPem()).toJson();
}

// Hashes the dumped ticket list, so the order of the tickets counts as well. The result is cached
// by sequence number: code that edits a ticket without raising the sequence would keep getting the
// old hash.
std::string LocalBackend::State::manifestHashOf(const Event &event) const
{
    // Every change of the list is a change of the feed: the hash holds until the next.
    if (!event.hashAt || event.hashAt->first != event.seq)
        event.hashAt.emplace(event.seq, crypto::sha256Hex(json::dump(Json(event.tickets))));
    return event.hashAt->second;
}

// Counts tickets, not admissions: a checked-in ticket with quantity 3 adds 1.
int LocalBackend::State::checkedIn(const Event &event) const
{
    return int(std::count_if(event.tickets.begin(), event.tickets.end(),
                             [](const Json &ticket) { return !ticket["check_in_time"].is_null(); }));
}

namespace {

// {"data": page}, without a copy of a long list.
Json dataOf(Json page)
{
    Json body = Json::object();
    body["data"] = std::move(page);
    return body;
}

} // namespace

Json LocalBackend::State::signedPage(const Event &event, Json page) const
{
    // The page moves through the signed payload rather than being copied: a
    // long list's copy costs seconds.
    Json payload = Json::object();
    payload["type"] = "manifest";
    payload["event_uuid"] = event.setup.eventUuid;
    payload["data"] = std::move(page);
    // The signature is over exactly these dumped bytes: type, event and page. The page is taken
    // back out afterwards and only then gets the proof, which therefore does not cover itself.
    Json proof = signer.proofOfBytes(QByteArray::fromStdString(json::dump(payload)));
    page = std::move(payload["data"]);
    page["relay_proof"] = std::move(proof);
    return page;
}

Json LocalBackend::State::snapshot(const Event &event) const
{
    return signedPage(event, unsignedSnapshot(event));
}

// Kept apart from signing so that snapshotReply can produce the same page without a proof.
Json LocalBackend::State::unsignedSnapshot(const Event &event) const
{
    Json page = Json::object();
    page["event_uuid"] = event.setup.eventUuid;
    page["event_name"] = event.setup.name;
    page["mode"] = "snapshot";
    page["base_cursor"] = Json();
    // A delta asked for with this cursor starts at the first change after the snapshot.
    page["cursor"] = cursorText(event.seq);
    page["has_more"] = false;
    page["manifest_hash"] = manifestHashOf(event);
    page["generated_at"] = nowText();
    page["stale_after_minutes"] = event.setup.staleAfterMinutes;
    page["ticket_protocol"] = event.setup.ticketProtocol;
    page["revision"] = event.seq;
    page["admission_time_contract_version"] = event.setup.admissionTimeContractVersion;
    page["capture_policy"] = policyJson(event);
    page["capture_encryption_key"] = captureKeyJson(event);
    page["trusted_relay_public_key"] = signer.publicKeyBase64();
    page["server_checked_in_count"] = checkedIn(event);
    page["server_updated_at"] = event.updatedAt.toIso8601();
    page["tickets"] = Json(event.tickets);
    return page;
}

// Collects the changes after `fromSeq` in feed order, at most deltaPageSize of them. With a page
// size of 2 and changes 6, 7 and 8 after cursor 5, the first page holds 6 and 7 with cursor
// "cur_7" and has_more; the next holds 8. A ticket changed twice is listed twice, the newer state
// later.
Json LocalBackend::State::deltaPage(const Event &event, int64_t fromSeq) const
{
    Json tickets = Json::array();
    Json removed = Json::array();
    // With nothing new the page returns the cursor it was asked with.
    int64_t last = fromSeq;
    int taken = 0;
    bool more = false;
    for (const Change &change : event.changes) {
        if (change.seq <= fromSeq)
            continue;
        // Checked before a change is taken, so has_more is set only when another change really
        // follows; a page that is exactly full is not followed by an empty one.
        if (taken == deltaPageSize) {
            more = true;
            break;
        }
        // Policy changes count towards the page size too, though they add to neither list.
        ++taken;
        last = change.seq;
        if (change.ticket)
            tickets.push_back(*change.ticket);
        if (change.removedHash)
            removed.push_back(*change.removedHash);
    }
    Json page = Json::object();
    page["event_uuid"] = event.setup.eventUuid;
    page["mode"] = "delta";
    page["base_cursor"] = cursorText(fromSeq);
    page["cursor"] = cursorText(last);
    page["has_more"] = more;
    page["generated_at"] = nowText();
    page["revision"] = last;
    page["admission_time_contract_version"] = event.setup.admissionTimeContractVersion;
    page["capture_policy"] = policyJson(event);
    page["capture_encryption_key"] = captureKeyJson(event);
    page["trusted_relay_public_key"] = signer.publicKeyBase64();
    page["tickets"] = std::move(tickets);
    page["removed_payload_hashes"] = std::move(removed);
    page["removed_issued_ticket_uuids"] = Json::array();
    // Hash, count and time describe the list as it is now, which a client matches only after the
    // last page.
    if (!more) {
        page["manifest_hash"] = manifestHashOf(event);
        page["server_checked_in_count"] = checkedIn(event);
        page["server_updated_at"] = event.updatedAt.toIso8601();
    }
    return signedPage(event, std::move(page));
}

// ---- Routing --------------------------------------------------------------------

Outcome LocalBackend::State::dispatch(const Call &call)
{
    const auto &s = call.segments;
    // Checks the method once the path has matched: a GET on logout gives 405, before the handler
    // looks at the token. Paths that match nothing fall through to the 404 at the end.
    const auto route = [&](const char *method, auto handler) -> Outcome {
        if (call.received.method != method)
            throw HttpFailure{405, "method_not_allowed", "This method is not allowed here."};
        return handler();
    };
    if (s.size() >= 3 && s[0] == "v1" && s[1] == "scanner") {
        if (s.size() == 4 && s[2] == "auth") {
            if (s[3] == "request-token")
                return route("POST", [&] { return requestToken(call); });
            if (s[3] == "verify-token")
                return route("POST", [&] { return verifyToken(call); });
            if (s[3] == "session")
                return route("GET", [&] { return session(call); });
            if (s[3] == "logout")
                return route("POST", [&] { return logout(call); });
        }
        if (s[2] == "events") {
            if (s.size() == 3)
                return route("GET", [&] { return eventList(call); });
            if (s.size() == 5 && s[4] == "raruda-requests")
                return route("POST", [&] { return requestRaruda(call, s[3]); });
            if (s.size() == 5 && s[4] == "raruda")
                return route("GET", [&] { return raruda(call, s[3]); });
        }
    }
    if (s.size() >= 3 && s[0] == "v1" && s[1] == "events") {
        if (s.size() == 3)
            return route("PATCH", [&] { return updatePolicy(call, s[2]); });
        if (s.size() == 5 && s[3] == "offline-check-in") {
            if (s[4] == "sessions")
                return route("POST", [&] { return openSession(call, s[2]); });
            if (s[4] == "sync")
                return route("POST", [&] { return sync(call, s[2]); });
            if (s[4] == "manifest")
                return route("GET", [&] { return manifest(call, s[2]); });
        }
        if (s.size() == 7 && s[3] == "offline-check-in" && s[4] == "sessions" && s[6] == "status")
            return route("GET", [&] { return sessionStatus(call, s[2], s[5]); });
    }
    throw HttpFailure{404, "not_found", "No such endpoint."};
}

// ---- Sign-in ----------------------------------------------------------------------

Outcome LocalBackend::State::requestToken(const Call &call)
{
    const auto email = json::optString(call.body, "email");
    const auto phone = json::optString(call.body, "whatsapp_phone");
    if (!email && !phone)
        throw HttpFailure{422, "identifier_required", "Enter an e-mail address or a WhatsApp number."};
    // The e-mail address wins when both are given. The result is the key the passcode is stored
    // under, and verifyToken has to arrive at the same one.
    const std::string identifier = email ? lowerEmail(*email) : identifierKey(*phone);
    for (const Operator &op : operators) {
        const bool matches = (email && op.email && lowerEmail(*op.email) == identifier)
                             || (!email && op.whatsappPhone && identifierKey(*op.whatsappPhone) == identifier);
        if (!matches)
            continue;
        // Four random bytes make a 32-bit number; the remainder gives 0 to 999999, so the code has
        // at most six digits.
        const int number = int(QByteArray(crypto::randomBytes(4)).toHex().toUInt(nullptr, 16) % 1000000u);
        std::string code = std::to_string(number);
        // Pads to six digits: 42 becomes "000042".
        code.insert(0, 6 - code.size(), '0');
        // A second request for the same identifier replaces the first code, which stops working.
        passcodes[identifier] = Passcode{code, clock.now().addSeconds(
                                                   std::chrono::seconds(passcodeLifetime).count()),
                                         op.userUuid};
        // Only noted here; serve emits passcodeIssued for it once the handler has returned.
        sentPasscodes.emplace_back(identifier, code);
        break;
    }
    // Unknown identifiers get the same answer: the reply does not tell who has an account.
    return Outcome{.body = Json{{"data", {{"delivery", email ? "email" : "whatsapp"}}}}};
}

Outcome LocalBackend::State::verifyToken(const Call &call)
{
    const std::string raw = json::requireString(call.body, "identifier");
    const std::string code = json::requireString(call.body, "token");
    const std::string identifier = identifierKey(raw);
    const auto it = passcodes.find(identifier);
    // A wrong code leaves the stored one in place, so the right one can still be entered.
    if (it == passcodes.end() || it->second.code != code)
        throw HttpFailure{401, "invalid_or_expired_otp", "The passcode is not valid."};
    if (!clock.now().isBefore(it->second.expiresAt)) {
        passcodes.erase(it);
        throw HttpFailure{401, "invalid_or_expired_otp", "The passcode has expired."};
    }
    // Copied before the erase, which destroys the entry it lives in.
    const std::string userUuid = it->second.userUuid;
    // A passcode signs in once, even when the operator lookup after it fails.
    passcodes.erase(it);
    const Operator *op = findOperator(userUuid);
    if (!op)
        throw HttpFailure{401, "invalid_or_expired_otp", "The passcode is not valid."};
    // 32 random bytes make 43 characters without padding, and the URL-safe alphabet needs no
    // escaping in a header.
    const std::string bearer = crypto::base64Encode(crypto::randomBytes(32), crypto::Base64Alphabet::urlSafe, false);
    const Timestamp expiresAt = clock.now().addSeconds(std::chrono::seconds(tokenLifetime).count());
    tokens[bearer] = Token{userUuid, expiresAt};
    Json data = operatorJson(*op);
    data["expires_at"] = expiresAt.toUtc().toIso8601();
    data["raruda_token"] = bearer;
    return Outcome{.body = Json{{"data", data}}};
}

Outcome LocalBackend::State::session(const Call &call)
{
    const Operator &op = authenticate(call);
    // authenticate has just found this token, so at() cannot throw. Asking for the session does
    // not extend the expiry.
    const Token &token = tokens.at(*call.received.bearer());
    Json data = operatorJson(op);
    data["expires_at"] = token.expiresAt.toUtc().toIso8601();
    return Outcome{.body = Json{{"data", data}}};
}

Outcome LocalBackend::State::logout(const Call &call)
{
    authenticate(call);
    // Ends this token only; the operator's other tokens go on working.
    tokens.erase(*call.received.bearer());
    return Outcome{.status = 204};
}

// ---- Events and access -------------------------------------------------------------

Outcome LocalBackend::State::eventList(const Call &call)
{
    const Operator &op = authenticate(call);
    Json list = Json::array();
    for (const std::string &id : eventOrder) {
        const Event &e = events.at(id);
        const auto access = e.access.find(op.userUuid);
        // Events that are not public are listed only for operators with an access entry, whatever
        // its status.
        if (access == e.access.end() && e.setup.visibility != "PUBLIC")
            continue;
        const std::string status = access == e.access.end() ? "not_requested" : access->second.status;
        Json item = Json::object();
        item["event_uuid"] = e.setup.eventUuid;
        item["name"] = e.setup.name;
        item["starts_at"] = e.setup.startsAt.toUtc().toIso8601();
        item["ends_at"] = e.setup.endsAt ? Json(e.setup.endsAt->toUtc().toIso8601()) : Json();
        item["venue_summary"] = e.setup.venueSummary;
        item["raruda_status"] = status;
        item["lifecycle"] = e.setup.lifecycle;
        item["effective_role"] = access == e.access.end() ? Json() : Json(access->second.role);
        item["visibility"] = e.setup.visibility;
        item["offline_ready"] = !e.tickets.empty();
        // Only approved operators learn the hash; the others get null.
        item["manifest_hash"] = status == "approved" ? Json(manifestHashOf(e)) : Json();
        list.push_back(std::move(item));
    }
    return Outcome{.body = Json{{"data", list}}};
}

Outcome LocalBackend::State::requestRaruda(const Call &call, const std::string &eventUuid)
{
    const Operator &op = authenticate(call);
    Event &e = event(eventUuid);
    // Creates the entry on the first request, which is also what makes a non-public event show up
    // in the list.
    auto &access = e.access[op.userUuid];
    // Asking again changes nothing while a request is pending or approved; another status goes
    // back to pending. A role that is already set is kept.
    if (access.status != "approved" && access.status != "pending") {
        access.status = "pending";
        if (access.role.empty())
            access.role = "co_host";
    }
    return Outcome{.body = Json{{"data", {{"event_uuid", eventUuid}, {"status", access.status}}}}};
}

Outcome LocalBackend::State::raruda(const Call &call, const std::string &eventUuid)
{
    const Operator &op = authenticate(call);
    const Event &e = event(eventUuid);
    // Access need not be approved to ask: the reply tells an operator where the request stands.
    const auto access = e.access.find(op.userUuid);
    const std::string status = access == e.access.end() ? "not_requested" : access->second.status;
    const std::string role = access == e.access.end() ? std::string() : access->second.role;
    // Even an admin needs an approved status. updatePolicy checks the same roles, and the two must
    // agree or clients are offered a change that is then refused.
    const bool manages = status == "approved" && (op.isAdmin || role == "host" || role == "co_host" || role == "admin");
    Json data = Json::object();
    data["event_uuid"] = eventUuid;
    data["status"] = status;
    data["role"] = role.empty() ? Json() : Json(role);
    data["can_manage_capture_policy"] = manages;
    data["capture_policy"] = policyJson(e);
    return Outcome{.body = Json{{"data", data}}};
}

Outcome LocalBackend::State::updatePolicy(const Call &call, const std::string &eventUuid)
{
    const Operator &op = authenticate(call);
    Event &e = approvedEvent(eventUuid, op);
    const std::string role = e.access[op.userUuid].role;
    if (!op.isAdmin && role != "host" && role != "co_host" && role != "admin")
        throw HttpFailure{403, "forbidden", "Only an event owner or cohost can change guest details."};
    const std::string operation = json::requireString(call.body, "operation_uuid");
    const Json &policy = json::requireObject(call.body, "capture_policy");
    const auto mode = guestCaptureModeFromName(json::requireString(policy, "mode"));
    if (!mode)
        throw HttpFailure{422, "invalid_capture_mode", "Unknown guest details mode."};
    const int64_t expected = json::requireInt(policy, "expected_revision");
    // A repeated operation skips the revision check and gets the current policy. At revision 4, an
    // operation expecting 4 moves it to 5; its retry still says 4 and succeeds without a second
    // change, while a different operation expecting 4 gets 409.
    if (!e.policyOperations.contains(operation)) {
        if (expected != e.policyRevision)
            throw HttpFailure{409, "capture_policy_conflict", "The guest details setting changed meanwhile."};
        // Recorded only after the check has passed, so an operation refused for its revision can
        // be sent again with the right one.
        e.policyOperations.insert(operation);
        e.captureMode = *mode;
        ++e.policyRevision;
        if (*mode != GuestCaptureMode::off)
            ensureCaptureKey(e);
        // An empty change, so that cursors move and waiting clients receive the new policy.
        appendChange(e, std::nullopt);
    }
    return Outcome{.body = Json{{"data", {{"capture_policy", policyJson(e)}}}}};
}

// ---- Manifests ---------------------------------------------------------------------------

Outcome LocalBackend::State::manifest(const Call &call, const std::string &eventUuid)
{
    const Operator &op = authenticate(call);
    Event &e = approvedEvent(eventUuid, op);
    const auto mode = call.received.queryValue("mode");
    if (!mode || *mode == "snapshot")
        return Outcome{.body = dataOf(snapshot(e))};
    if (*mode != "delta")
        throw HttpFailure{422, "invalid_mode", "Unknown manifest mode."};
    const auto cursor = call.received.queryValue("cursor").value_or(std::string());
    // A missing, foreign or unreadable cursor stays at -1 and is meant to fail the range check
    // below.
    int64_t seq = -1;
    if (cursor.starts_with("cur_")) {
        bool ok = false;
        seq = QString::fromStdString(cursor.substr(4)).toLongLong(&ok);
        if (!ok)
            seq = -1;
    }
    // A cursor equal to the current sequence is valid: that client is up to date. Below knownFrom
    // the changes are gone, and the client has to start over with a snapshot.
    if (seq < e.knownFrom || seq > e.seq)
        throw HttpFailure{409, "cursor_unknown", "The manifest cursor is no longer known."};
    int wait = 0;
    // Text that is not a number reads as 0, which means no waiting.
    if (const auto text = call.received.queryValue("wait_seconds"))
        wait = std::clamp(QString::fromStdString(*text).toInt(), 0, maxWaitSeconds);
    // Waits only when there is nothing to report; a client that is behind gets its delta at once.
    // serve keeps the request open on seeing `wait`.
    if (wait > 0 && seq == e.seq)
        return Outcome{.wait = true, .waitEvent = eventUuid, .waitSeq = seq, .waitSeconds = wait};
    return Outcome{.body = Json{{"data", deltaPage(e, seq)}}};
}

// ---- The server -------------------------------------------------------------------------

struct LocalBackend::Held {
    // Handlers get a reference to this, so the Held must outlive the dispatch.
    Received call;
    std::unique_ptr<QHttpServerResponder> responder;
    // Becomes null when the socket is destroyed, which is how a late answer notices that the
    // client is gone.
    QPointer<QTcpSocket> socket;
    // A copy, since the entry in _faults may be used up and erased before this request is
    // answered.
    std::optional<Fault> fault;
    std::unique_ptr<ClockTimer> timer;
    // Filled in only for a long poll; for a request held by a delayed fault, `wait` stays unset.
    Outcome waiting{};
    // Set once the request is answered or given up; nothing is written after that, and the entry
    // leaves _held in a later sweep.
    bool done = false;
};

// handleRequest stores the names in lower case, so the name asked for must be in lower case as
// well.
std::optional<std::string> LocalBackend::Received::header(const std::string &lowerCaseName) const
{
    const auto it = headers.find(lowerCaseName);
    if (it == headers.end())
        return std::nullopt;
    return it->second;
}

std::optional<std::string> LocalBackend::Received::bearer() const
{
    const auto value = header("authorization");
    if (!value || !value->starts_with("Bearer "))
        return std::nullopt;
    // Skips the seven characters of "Bearer ", which is matched with exactly this spelling.
    return value->substr(7);
}

Json LocalBackend::Received::json() const
{
    // An empty body gives null rather than a parse error; serve turns it into an empty object.
    if (body.trimmed().isEmpty())
        return Json();
    return json::parse(std::string_view(body.constData(), size_t(body.size())));
}

std::optional<std::string> LocalBackend::Received::queryValue(const std::string &name) const
{
    const QUrlQuery parsed(QString::fromStdString(query));
    const QString key = QString::fromStdString(name);
    // Tells a missing parameter from an empty one.
    if (!parsed.hasQueryItem(key))
        return std::nullopt;
    return parsed.queryItemValue(key, QUrl::FullyDecoded).toStdString();
}

LocalBackend::LocalBackend(Clock &clock, QObject *parent)
    : QAbstractHttpServer(parent), _clock(clock), _state(std::make_unique<State>(clock, _signer))
{
}

LocalBackend::~LocalBackend() = default;

quint16 LocalBackend::listen(quint16 port, const QString &address)
{
    _port = QAbstractHttpServer::listen(QHostAddress(address), port);
    // After a failed listen the port is 0 and the earlier address stays.
    if (_port != 0)
        _address = address;
    return _port;
}

QUrl LocalBackend::baseUrl() const
{
    return QUrl(QStringLiteral("http://%1:%2").arg(_address).arg(_port));
}

void LocalBackend::setDeltaPageSize(int changes)
{
    // At least 1: with 0, a delta would report has_more without ever moving the cursor.
    _state->deltaPageSize = std::max(changes, 1);
}

void LocalBackend::setAdmissionTimeContractSupported(bool supported)
{
    _state->contractOneSupported = supported;
}

void LocalBackend::rewriteSyncResults(SyncResultRewrite rewrite)
{
    _state->syncResultRewrite = std::move(rewrite);
}

void LocalBackend::rewriteCaptureOperationResults(SyncResultRewrite rewrite)
{
    _state->operationResultRewrite = std::move(rewrite);
}

std::string LocalBackend::addOperator(Operator op)
{
    if (op.userUuid.empty())
        op.userUuid = newUuid();
    const std::string id = op.userUuid;
    _state->operators.push_back(std::move(op));
    return id;
}

// Finds the code under the same key as the sign-in does. An expired one counts as none but is left
// for verifyToken to remove.
std::optional<std::string> LocalBackend::passcodeFor(const std::string &identifier) const
{
    const std::string key = identifierKey(identifier);
    const auto it = _state->passcodes.find(key);
    if (it == _state->passcodes.end() || !_clock.now().isBefore(it->second.expiresAt))
        return std::nullopt;
    return it->second.code;
}

// Signs a user in without a passcode. The user is not checked here; authenticate refuses the token
// if no such operator is registered.
std::string LocalBackend::issueToken(const std::string &userUuid)
{
    const std::string bearer = crypto::base64Encode(crypto::randomBytes(32), crypto::Base64Alphabet::urlSafe, false);
    _state->tokens[bearer] =
        State::Token{userUuid, _clock.now().addSeconds(std::chrono::seconds(tokenLifetime).count())};
    return bearer;
}

void LocalBackend::revokeTokens(const std::string &userUuid)
{
    std::erase_if(_state->tokens, [&](const auto &entry) { return entry.second.userUuid == userUuid; });
}

std::string LocalBackend::addEvent(EventSetup event)
{
    if (event.eventUuid.empty())
        event.eventUuid = newUuid();
    // Taken before the setup is moved into the record.
    const std::string id = event.eventUuid;
    State::Event record;
    record.setup = std::move(event);
    record.updatedAt = _clock.nowUtc();
    _state->events.emplace(id, std::move(record));
    _state->eventOrder.push_back(id);
    return id;
}

// Replaces status and role together, unlike requestRaruda, which keeps a role that is already set.
void LocalBackend::grantAccess(const std::string &eventUuid, const std::string &userUuid, std::string status,
                               std::string role)
{
    _state->events.at(eventUuid).access[userUuid] = State::Access{std::move(status), std::move(role)};
}

namespace {

// The payload itself does not appear, only its hash. The optional members are written as null when
// absent, so code that reads a ticket finds the keys present.
Json ticketJson(const std::string &eventUuid, const LocalBackend::TicketSetup &setup)
{
    Json ticket = Json::object();
    ticket["event_uuid"] = eventUuid;
    ticket["guest_ticket_uuid"] = setup.guestTicketUuid;
    ticket["qr_payload_hash"] = scanPayloadHash(setup.payload);
    ticket["ticket_name"] = setup.ticketName;
    ticket["ticket_holder_name"] = setup.holderName;
    ticket["quantity"] = setup.quantity;
    ticket["check_in_time"] = setup.checkedInAt ? Json(setup.checkedInAt->toUtc().toIso8601()) : Json();
    ticket["issued_ticket_uuid"] = optionalText(setup.issuedTicketUuid);
    ticket["admission_uuid"] = optionalText(setup.admissionUuid);
    ticket["assigned"] = setup.assigned;
    ticket["masked_email"] = optionalText(setup.maskedEmail);
    ticket["masked_phone"] = optionalText(setup.maskedPhone);
    ticket["guest_uuid"] = optionalText(setup.guestUuid);
    ticket["note"] = setup.note;
    ticket["note_revision"] = setup.noteRevision;
    return ticket;
}

} // namespace

std::string LocalBackend::putTicket(const std::string &eventUuid, TicketSetup setup)
{
    State::Event &event = _state->events.at(eventUuid);
    Json ticket = ticketJson(eventUuid, setup);
    const std::string hash = ticket["qr_payload_hash"].get<std::string>();

    // The same payload, or a reissue under the same issued ticket id, replaces the old ticket.
    const auto same = std::find_if(event.tickets.begin(), event.tickets.end(), [&](const Json &old) {
        return old["qr_payload_hash"] == hash
               || (setup.issuedTicketUuid && old["issued_ticket_uuid"] == *setup.issuedTicketUuid);
    });
    if (same != event.tickets.end()) {
        // A replaced ticket keeps its check-in unless the setup brings one of its own, so a
        // reissue does not let a guest in twice.
        if (!setup.checkedInAt)
            ticket["check_in_time"] = (*same)["check_in_time"];
        *same = ticket;
    } else {
        event.tickets.push_back(ticket);
    }
    // The feed stores the ticket as it is now; later edits of the list do not alter this entry.
    _state->appendChange(event, ticket);
    wakeWaiters();
    return hash;
}

// Does what putTicket does for a long list without searching the whole list for each new ticket,
// which would take quadratic time. Tickets that replace one still go through putTicket.
void LocalBackend::putTickets(const std::string &eventUuid, std::vector<TicketSetup> tickets)
{
    State::Event &event = _state->events.at(eventUuid);
    // Holds both kinds of key in one set; the prefixes "h" and "i" keep a payload hash from
    // matching an issued ticket id.
    std::set<std::string> held;
    for (const Json &old : event.tickets) {
        held.insert("h" + old["qr_payload_hash"].get<std::string>());
        if (old["issued_ticket_uuid"].is_string())
            held.insert("i" + old["issued_ticket_uuid"].get<std::string>());
    }
    for (auto &setup : tickets) {
        const bool replaces = held.contains("h" + scanPayloadHash(setup.payload)) ||
                              (setup.issuedTicketUuid && held.contains("i" + *setup.issuedTicketUuid));
        if (replaces) {
            // putTicket wakes the waiters itself, so a long poll may be answered before the rest
            // of the batch is in.
            putTicket(eventUuid, std::move(setup));
            continue;
        }
        Json ticket = ticketJson(eventUuid, setup);
        // Added as the batch goes on, so a duplicate later in the same batch replaces this ticket
        // instead of being listed twice.
        held.insert("h" + ticket["qr_payload_hash"].get<std::string>());
        if (setup.issuedTicketUuid)
            held.insert("i" + *setup.issuedTicketUuid);
        event.tickets.push_back(ticket);
        _state->appendChange(event, ticket);
    }
    wakeWaiters();
}

// Matches by guest ticket id, not by payload or issued id. Unlike putTicket it takes the check-in
// time from the setup as it is, so a setup without one clears an earlier check-in. The feed gets
// the new ticket but no removal for a hash it replaces.
std::string LocalBackend::listTicketAgain(const std::string &eventUuid, TicketSetup setup)
{
    State::Event &event = _state->events.at(eventUuid);
    Json ticket = ticketJson(eventUuid, setup);
    const auto same = std::find_if(event.tickets.begin(), event.tickets.end(), [&](const Json &old) {
        return old["guest_ticket_uuid"] == setup.guestTicketUuid;
    });
    if (same != event.tickets.end())
        *same = ticket;
    else
        event.tickets.push_back(ticket);
    _state->appendChange(event, ticket);
    wakeWaiters();
    return ticket["qr_payload_hash"];
}

void LocalBackend::removeTicket(const std::string &eventUuid, const std::string &payloadHash)
{
    State::Event &event = _state->events.at(eventUuid);
    std::erase_if(event.tickets, [&](const Json &ticket) { return ticket["qr_payload_hash"] == payloadHash; });
    // The removal is announced even when no ticket had this hash. It comes after the ticket's own
    // changes in the feed, so a client that applies them in order ends without the ticket.
    _state->appendChange(event, std::nullopt, payloadHash);
    wakeWaiters();
}

void LocalBackend::setCaptureMode(const std::string &eventUuid, GuestCaptureMode mode)
{
    State::Event &event = _state->events.at(eventUuid);
    event.captureMode = mode;
    // Raised without a revision check, so a client's change that still expects the old revision
    // gets 409.
    ++event.policyRevision;
    if (mode != GuestCaptureMode::off)
        _state->ensureCaptureKey(event);
    _state->appendChange(event, std::nullopt);
    wakeWaiters();
}

std::string LocalBackend::addGuest(const std::string &eventUuid, std::string fullName, std::string email,
                                   std::string whatsappPhone)
{
    const std::string id = newUuid();
    _state->events.at(eventUuid).guests.push_back(
        State::Guest{id, std::move(fullName), std::move(email), std::move(whatsappPhone)});
    return id;
}

void LocalBackend::compactChanges(const std::string &eventUuid)
{
    State::Event &event = _state->events.at(eventUuid);
    event.changes.clear();
    // Even the current cursor is forgotten: the next snapshot starts a new one.
    ++event.seq;
    // From sequence 9 this goes to 10, and "cur_9" is refused from then on. Long polls are not
    // woken; one that runs out afterwards is answered with 409 by its timer.
    event.knownFrom = event.seq;
}

// The body of a snapshot reply without the relay proof, built without a request or any check of
// access.
QByteArray LocalBackend::snapshotReply(const std::string &eventUuid) const
{
    return QByteArray::fromStdString(json::dump(dataOf(_state->unsignedSnapshot(_state->events.at(eventUuid)))));
}

std::string LocalBackend::currentCursor(const std::string &eventUuid) const
{
    return State::cursorText(_state->events.at(eventUuid).seq);
}

std::string LocalBackend::manifestHash(const std::string &eventUuid) const
{
    return _state->manifestHashOf(_state->events.at(eventUuid));
}

int LocalBackend::checkedInCount(const std::string &eventUuid) const
{
    return _state->checkedIn(_state->events.at(eventUuid));
}

std::optional<Json> LocalBackend::scanResult(const std::string &eventUuid, const std::string &clientScanId) const
{
    const auto &results = _state->events.at(eventUuid).results;
    const auto it = results.find(clientScanId);
    if (it == results.end())
        return std::nullopt;
    return it->second;
}

bool LocalBackend::hasOfflineSession(const std::string &eventUuid, const std::string &sessionUuid) const
{
    return _state->events.at(eventUuid).sessions.contains(sessionUuid);
}

void LocalBackend::failNext(Fault fault)
{
    // Faults are tried in the order they were added, and the first that matches a request is the
    // one considered.
    _faults.push_back(std::move(fault));
}

// Returns copies in order of arrival. The path must be given as it was sent, in encoded form and
// without the query.
std::vector<LocalBackend::Received> LocalBackend::receivedAt(const QByteArray &method, const std::string &path) const
{
    std::vector<Received> out;
    for (const Received &r : _received)
        if (r.method == method && r.path == path)
            out.push_back(r);
    return out;
}

// Measures the CPU time of the calling thread, so waiting does not count; only the difference
// between two calls on one thread means something.
std::chrono::nanoseconds LocalBackend::threadCpuTime()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Answered entries may still be in the list until the queued sweep, so they are left out.
int LocalBackend::heldRequestCount() const
{
    return int(std::count_if(_held.begin(), _held.end(), [](const auto &held) { return !held->done; }));
}

bool LocalBackend::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket)
{
    const auto started = threadCpuTime();
    // Adds the time on whichever way the function is left, slots of requestReceived included. Work
    // done later from a timer is not part of it.
    const auto addBusy = qScopeGuard([&] { _busy += threadCpuTime() - started; });
    Received received;
    switch (request.method()) {
    case QHttpServerRequest::Method::Get: received.method = "GET"; break;
    case QHttpServerRequest::Method::Post: received.method = "POST"; break;
    case QHttpServerRequest::Method::Patch: received.method = "PATCH"; break;
    case QHttpServerRequest::Method::Put: received.method = "PUT"; break;
    case QHttpServerRequest::Method::Delete: received.method = "DELETE"; break;
    default: received.method = "OTHER"; break;
    }
    const QUrl url = request.url();
    // Left encoded, so that faults and receivedAt compare the path as sent; serve decodes the
    // segments.
    received.path = url.path(QUrl::FullyEncoded).toStdString();
    received.query = url.query(QUrl::FullyEncoded).toStdString();
    for (const auto &[name, value] : request.headers())
        received.headers[name.toLower().toStdString()] = value.toStdString();
    received.body = request.body();
    // Recorded before faults are looked at, so requests that are failed or dropped show up in
    // receivedAt too.
    _received.push_back(received);

    // Shared, because _held keeps the request while it waits and timer callbacks refer to it
    // weakly.
    auto held = std::make_shared<Held>();
    held->call = std::move(received);
    held->responder = std::make_unique<QHttpServerResponder>(makeResponder(request, socket));
    held->socket = socket;
    // An empty method or path in a fault matches any request.
    for (auto it = _faults.begin(); it != _faults.end(); ++it) {
        if ((!it->method.isEmpty() && it->method != held->call.method)
            || (!it->path.empty() && it->path != held->call.path))
            continue;
        // With skip 2 and count 1 two matching requests pass and the third fails. The loop ends
        // here as well, so a later fault does not hit a request that this one lets through.
        if (it->skip > 0) {
            --it->skip;
            break;
        }
        held->fault = *it;
        // A count of 0 or 1 means one use. The break below has to follow, since the erase
        // invalidates the iterator.
        if (--it->count <= 0)
            _faults.erase(it);
        break;
    }
    // Emitted before serving, so a slot can still change the state this reply is made from. The
    // fault is already chosen: a failNext from the slot affects later requests.
    Q_EMIT requestReceived();
    if (held->fault && held->fault->delay.count() > 0)
        hold(held, held->fault->delay, true);
    else
        serve(held);
    return true;
}

void LocalBackend::missingHandler(const QHttpServerRequest &request, QTcpSocket *socket)
{
    makeResponder(request, socket).write(QHttpServerResponder::StatusCode::NotFound);
}

// Keeps a request open until the timer fires. With `serveWhenDue` it has not been processed yet
// and is served then; otherwise it is a long poll that ran out of time.
void LocalBackend::hold(std::shared_ptr<Held> held, std::chrono::milliseconds delay, bool serveWhenDue)
{
    held->timer = _clock.createTimer();
    // The request owns the timer, so a shared pointer in the callback would keep both alive for
    // good.
    const std::weak_ptr<Held> weak = held;
    connect(held->timer.get(), &ClockTimer::timeout, this, [this, weak, serveWhenDue] {
        const auto held = weak.lock();
        if (!held || held->done)
            return;
        if (serveWhenDue) {
            serve(held);
            return;
        }
        // A long poll that saw no change answers with the empty page.
        const auto it = _state->events.find(held->waiting.waitEvent);
        // The changes may have been compacted during the wait, and then the cursor no longer leads
        // anywhere.
        if (it == _state->events.end() || held->waiting.waitSeq < it->second.knownFrom)
            answer(*held, 409, Json{{"code", "cursor_unknown"}, {"message", "The manifest cursor is no longer known."}});
        else
            answer(*held, 200, Json{{"data", _state->deltaPage(it->second, held->waiting.waitSeq)}});
    });
    held->timer->start(delay, true);
    // A long poll that was first delayed by a fault is held a second time and must not be listed
    // twice.
    if (std::find(_held.begin(), _held.end(), held) == _held.end())
        _held.push_back(std::move(held));
}

void LocalBackend::serve(std::shared_ptr<Held> held)
{
    // Goes from the harshest fault to none: a dropped connection, then an injected status, then
    // real handling. A fault with only a delay therefore ends in a normal reply.
    if (held->fault && held->fault->dropConnection) {
        held->done = true;
        // Queued, so the socket is not aborted inside the call that is still handling its request;
        // by then it may be gone, hence the guarded pointer.
        if (QPointer<QTcpSocket> socket = held->socket)
            QMetaObject::invokeMethod(
                socket, [socket] { if (socket) socket->abort(); }, Qt::QueuedConnection);
        release(*held);
        return;
    }
    // The request never reaches dispatch, so an injected failure leaves the state as it was. A raw
    // body goes before a JSON body, and without either a default error is sent.
    if (held->fault && held->fault->status != 0) {
        const QByteArray body = !held->fault->rawBody.isEmpty()
                                    ? held->fault->rawBody
                                    : QByteArray::fromStdString(json::dump(held->fault->body.value_or(Json{
                                          {"code", "injected_failure"},
                                          {"message", "The backend was told to fail this request."}})));
        if (held->fault->trickle.count() > 0)
            trickleOut(std::move(held), body);
        else
            answerRaw(*held, held->fault->status, body);
        return;
    }
    Outcome outcome;
    try {
        std::vector<std::string> segments;
        // Split first and decoded after, so an encoded slash stays inside its segment. Empty parts
        // are skipped, which makes "/v1/events/x/" the same as "/v1/events/x".
        for (const QString &part : QString::fromStdString(held->call.path).split(QLatin1Char('/'), Qt::SkipEmptyParts))
            segments.push_back(QUrl::fromPercentEncoding(part.toUtf8()).toStdString());
        Json body;
        // Only the parsing is in this inner block: broken JSON gives 400, while a member that a
        // handler finds missing or of the wrong kind ends in the 422 below.
        try {
            body = held->call.json();
        } catch (const FormatError &) {
            throw HttpFailure{400, "invalid_json", "The body is not JSON."};
        }
        if (held->call.method != "GET" && !body.is_null() && !body.is_object())
            throw HttpFailure{422, "invalid_body", "The body must be an object."};
        if (body.is_null())
            body = Json::object();
        outcome = _state->dispatch(Call{held->call, std::move(segments), std::move(body)});
    } catch (const HttpFailure &failure) {
        outcome = Outcome{.status = failure.status,
                          .body = Json{{"code", failure.code}, {"message", failure.message}}};
    } catch (const Error &error) {
        // A member missing or of the wrong kind.
        outcome = Outcome{.status = 422, .body = Json{{"code", "invalid_request"}, {"message", error.message()}}};
    }
    // The list is emptied before the signals go out, so no code is announced twice. They come
    // before the reply: a test has the passcode by the time the client may ask for it.
    for (const auto &[identifier, code] : std::exchange(_state->sentPasscodes, {}))
        Q_EMIT passcodeIssued(QString::fromStdString(identifier), QString::fromStdString(code));
    if (outcome.wait) {
        held->waiting = outcome;
        hold(held, std::chrono::seconds(outcome.waitSeconds), false);
    } else {
        answer(*held, outcome.status, outcome.body);
    }
    // After the request's own answer, so the client that made a change is served before those
    // waiting for it.
    wakeWaiters();
}

void LocalBackend::answer(Held &held, int status, const std::optional<Json> &body)
{
    // Without a body the reply has no Content-Type and a Content-Length of 0, as logout's 204
    // needs.
    answerRaw(held, status, body ? std::optional<QByteArray>(QByteArray::fromStdString(json::dump(*body))) : std::nullopt);
}

void LocalBackend::answerRaw(Held &held, int status, const std::optional<QByteArray> &body)
{
    // Timer, waiter and handler may all come here for one request; the first to arrive answers.
    if (held.done)
        return;
    held.done = true;
    // With the client gone nothing is written, but the request is still released.
    if (held.socket && held.socket->state() == QAbstractSocket::ConnectedState) {
        writeHead(held, status, body);
        held.responder->writeBody(body.value_or(QByteArray()));
    }
    release(held);
}

void LocalBackend::writeHead(Held &held, int status, const std::optional<QByteArray> &body)
{
    QHttpServerResponder &responder = *held.responder;
    responder.writeStatusLine(QHttpServerResponder::StatusCode(status));
    // Taken from the backend's clock, so clients that compare it see the test's time.
    responder.writeHeader("Date", QByteArray::fromStdString(httpDate(_clock.now())));
    if (body)
        responder.writeHeader("Content-Type", "application/json");
    // The full length even when the body is trickled, so the client knows that more is to come.
    responder.writeHeader("Content-Length", QByteArray::number(body ? body->size() : 0));
    // Headers of a fault are sent only along with its status; a fault that merely delays adds
    // none.
    if (held.fault && held.fault->status != 0)
        for (const auto &[name, value] : held.fault->headers)
            responder.writeHeader(name, value);
}

// Sends the head at once and then one byte per timer tick: a body of 5 bytes with a trickle of 100
// ms takes about half a second.
void LocalBackend::trickleOut(std::shared_ptr<Held> held, QByteArray body)
{
    if (!held->socket || held->socket->state() != QAbstractSocket::ConnectedState) {
        held->done = true;
        release(*held);
        return;
    }
    writeHead(*held, held->fault->status, body);
    // An empty write ends the head, so the client has status and headers before the first byte
    // arrives.
    held->responder->writeBody("", 0);
    held->timer = _clock.createTimer();
    const std::weak_ptr<Held> weak = held;
    // The callback owns what is left of the body and shortens it from one tick to the next.
    connect(held->timer.get(), &ClockTimer::timeout, this, [this, weak, rest = std::move(body)]() mutable {
        const auto held = weak.lock();
        if (!held || held->done)
            return;
        if (held->socket && held->socket->state() == QAbstractSocket::ConnectedState && !rest.isEmpty()) {
            held->responder->writeBody(rest.left(1));
            rest.remove(0, 1);
            // The last byte, or a client that has left, falls through to the release below.
            if (!rest.isEmpty())
                return;
        }
        held->done = true;
        release(*held);
    });
    held->timer->start(held->fault->trickle, false);
    if (std::find(_held.begin(), _held.end(), held) == _held.end())
        _held.push_back(std::move(held));
}

void LocalBackend::release(Held &held)
{
    // The timer may be the one whose timeout runs now.
    if (held.timer) {
        held.timer->stop();
        // Ownership passes to the event loop and the pointer becomes null, so releasing the
        // request again would find no timer.
        held.timer.release()->deleteLater();
    }
    // Held requests are dropped later: this may run inside one of their own timer calls.
    QMetaObject::invokeMethod(
        this, [this] { std::erase_if(_held, [](const auto &entry) { return entry->done; }); },
        Qt::QueuedConnection);
}

void LocalBackend::wakeWaiters()
{
    // Emptied first: changes made while the waiters are answered are kept for the next call.
    const std::set<std::string> changed = std::exchange(_state->changedEvents, {});
    if (changed.empty())
        return;
    // A copy, so the entries stay alive and the loop stays valid if answering leads to a change of
    // _held.
    const auto held = _held;
    for (const auto &entry : held) {
        if (entry->done || !entry->waiting.wait || !changed.contains(entry->waiting.waitEvent))
            continue;
        const auto it = _state->events.find(entry->waiting.waitEvent);
        if (it == _state->events.end())
            continue;
        // Several changes since the poll began arrive together, starting from the cursor the
        // client asked with and limited by the page size.
        answer(*entry, 200, Json{{"data", _state->deltaPage(it->second, entry->waiting.waitSeq)}});
    }
}

} // namespace kr::test
