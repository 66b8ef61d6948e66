/*
 * Builds, reads and checks the JSON messages that stations of a session exchange, and tracks which
 * commits a station holds. Incoming text goes through peekSessionEnvelope, which reads just the
 * three envelope scalars, or SessionMessage::parse, which also takes the data object; outgoing
 * data is put together by the data builders and wrapped by textWithData. SessionCommitCoverage
 * keeps a contiguous head, the sequences held above it and the highest sequence per commit stream,
 * and the builders publish these so that missingRanges can find gaps. manifestUpdateWire and
 * applyManifestWire are two halves of one scheme that keeps one ticket per hash, so they must
 * change together. Malformed envelopes read as none, while bad manifests and capture operations
 * throw FormatError.
 */
#include "lan/session_protocol.h"

#include "core/admission_time_contract.h"
#include "core/errors.h"
#include "core/guest_capture.h"
#include "core/text.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace kr {
namespace {

// The position of a name is the numeric value of its enumerator: wireName indexes with the enum
// and parseSessionMessageKind casts the index back. Inserting or reordering a name without the
// same change to the enum makes stations misread each other's kinds.
constexpr std::array<std::string_view, kSessionMessageKindCount> kKindNames{
    "hello",
    "key_challenge",
    "key_proof",
    "welcome",
    "reject",
    "manifest",
    "scan",
    "scan_commit",
    "scan_ack",
    "replicate_ack",
    "heartbeat",
    "replay_request",
    "commit_replay",
    "manifest_relay",
    "manifest_request",
    "server_outcomes",
    "capture_operation_request",
    "capture_operation_results",
    "bye",
};

// Indexed by SessionRejectReason in the same way as the kind names, so the order here and in the
// enum must stay equal.
constexpr std::array<std::string_view, 6> kReasonNames{
    "bad_token",
    "wrong_session",
    "session_full",
    "not_master",
    "capture_update_required",
    "admission_time_update_required",
};

// A head can reach this value, so loops that step to the next sequence compare with it first;
// adding 1 to it would overflow, which is undefined for signed integers.
constexpr int64_t kMaxSequence = std::numeric_limits<int64_t>::max();
// Bounds the work for one stream in parseCommitRanges. Elements past the first 1000 are not looked
// at, even when earlier ones were invalid.
constexpr size_t kMaxRangeElements = 1000;

// A number truncated to an integer, none when it is no number or does not fit.
std::optional<int64_t> truncatedNumber(const Json &value)
{
    if (!value.is_number())
        return std::nullopt;
    // The conversion reports a number that does not fit by throwing; turning that into none lets
    // the parsers drop one bad value without a try block of their own.
    try {
        return json::asTruncatedInt(value);
    } catch (const TypeError &) {
        return std::nullopt;
    }
}

// For a number: whether it is negative (-0.5 is; -0.0 is not).
bool isBelowZero(const Json &number)
{
    // Callers test the sign before truncating, because -0.5 truncates to 0 and would then pass as
    // a valid term or sequence.
    if (number.is_number_float())
        return number.get<double>() < 0;
    // is_number_integer is also true for unsigned values. They are ruled out before the signed
    // read, since an unsigned value above the int64 range would come out negative.
    return number.is_number_integer() && !number.is_number_unsigned() && number.get<int64_t>() < 0;
}

// Returns a pointer into the object, so it holds only while the object lives and is not changed. A
// member that is present with a JSON null gives a pointer to that null, not a null pointer.
const Json *member(const Json &object, std::string_view key)
{
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Absent and wrongly typed members both give a null pointer, so one test covers both cases.
const std::string *stringMember(const Json &object, std::string_view key)
{
    const Json *value = member(object, key);
    return value && value->is_string() ? &value->get_ref<const std::string &>() : nullptr;
}

Json trustedList(const std::vector<TrustedCertificate> &entries)
{
    Json list = Json::array();
    for (const auto &entry : entries) {
        Json item = Json::object();
        item["device_id"] = entry.deviceId;
        item["certificate_fingerprint"] = entry.certificateFingerprint;
        list.push_back(std::move(item));
    }
    return list;
}

// Being noreturn, it lets validateCaptureOperation dereference its pointers right after a failed
// check has been ruled out.
[[noreturn]] void invalidOperation()
{
    throw FormatError(kInvalidCaptureOperationText);
}

// An allow list: validateCaptureOperation refuses an operation with a key that is not here, so a
// new field has to be added here before stations accept it.
constexpr std::array<std::string_view, 12> kOperationKeys{
    "operation_uuid",   "admission_time_contract_version",
    "type",             "event_uuid",
    "session_uuid",     "original_client_scan_id",
    "issued_ticket_uuid", "capture_envelope",
    "capture_policy",   "guest_uuid",
    "guest_confirmation", "original_receipt_uuid",
};
// The types that validate. isRelayableCaptureOperation accepts just two of them, so a new type
// needs a decision in both places.
constexpr std::array<std::string_view, 3> kOperationTypes{"preview_capture", "confirm_existing_guest",
                                                          "refresh_capture_match"};

bool isNonEmptyString(const std::string *text)
{
    return text && !text->empty();
}

} // namespace

Json sessionCapabilities()
{
    return Json::array(
        {kGuestCaptureCapability, kTicketNotesCapability, kAdmissionTimeCapability, kManifestPagesCapability});
}

// ---- Kinds and reasons --------------------------------------------------------

std::string_view wireName(SessionMessageKind kind)
{
    // at() throws std::out_of_range for an enum value beyond the table instead of reading past its
    // end.
    return kKindNames.at(size_t(kind));
}

// Matches the exact text, case included. Anything but a known string gives none, which makes both
// envelope readers drop the message.
std::optional<SessionMessageKind> parseSessionMessageKind(const Json &value)
{
    if (!value.is_string())
        return std::nullopt;
    const auto &text = value.get_ref<const std::string &>();
    for (size_t i = 0; i < kKindNames.size(); ++i) {
        if (kKindNames[i] == text)
            return SessionMessageKind(i);
    }
    return std::nullopt;
}

std::string_view wireName(SessionRejectReason reason)
{
    return kReasonNames.at(size_t(reason));
}

// Always gives a reason: a missing, non-string or unknown value reads as badToken. A caller
// therefore cannot tell a reason added by a newer station from a real bad_token.
SessionRejectReason parseSessionRejectReason(const Json &value)
{
    if (value.is_string()) {
        const auto &text = value.get_ref<const std::string &>();
        for (size_t i = 0; i < kReasonNames.size(); ++i) {
            if (kReasonNames[i] == text)
                return SessionRejectReason(i);
        }
    }
    return SessionRejectReason::badToken;
}

// ---- Envelope -----------------------------------------------------------------

SessionMessage::SessionMessage(SessionMessageKind kind, std::string sessionUuid, int64_t leaderTerm, Json data)
    : _kind(kind), _sessionUuid(std::move(sessionUuid)), _leaderTerm(leaderTerm), _data(std::move(data))
{
    // The checks read the members, not the parameters, because the initialiser list has already
    // moved the parameters away.
    if (_sessionUuid.empty())
        throw ArgumentError("A session message needs a session id.");
    if (_leaderTerm < 0)
        throw ArgumentError("A session message needs a leader term of at least 0.");
    if (!_data.is_object())
        throw ArgumentError("Session message data must be an object.");
}

// Tests everything the constructor would throw for before calling it, so a malformed message comes
// back as none and not as an ArgumentError. A condition added to the constructor needs its
// counterpart here.
std::optional<SessionMessage> SessionMessage::parse(std::string_view text)
{
    Json value;
    try {
        value = json::parse(text);
    } catch (const FormatError &) {
        return std::nullopt;
    }
    if (!value.is_object())
        return std::nullopt;
    const Json *kind = member(value, "kind");
    const std::string *session = stringMember(value, "session_uuid");
    const Json *term = member(value, "leader_term");
    // Not const, unlike the other pointers, so that the data object can be moved out of the parsed
    // value at the end instead of being copied.
    Json *data = nullptr;
    if (const auto it = value.find("data"); it != value.end() && it->is_object())
        data = &*it;
    if (!kind || !kind->is_string() || !session || session->empty() || !term || !term->is_number() || !data)
        return std::nullopt;
    // Must come before the truncation: a term of -0.5 would become 0 and be accepted, whereas -0.0
    // is accepted as term 0.
    if (isBelowZero(*term))
        return std::nullopt;
    const auto parsedKind = parseSessionMessageKind(*kind);
    const auto leaderTerm = truncatedNumber(*term);
    if (!parsedKind || !leaderTerm)
        return std::nullopt;
    return SessionMessage(*parsedKind, *session, *leaderTerm, std::move(*data));
}

std::string SessionMessage::toJson() const
{
    return textWithData(_kind, _sessionUuid, _leaderTerm, json::dump(_data));
}

// dataText goes in unchecked and unescaped, so it has to be the finished text of a JSON object.
// For kind hello, session "s1", term 3 and data {} the result is
// {"kind":"hello","session_uuid":"s1","leader_term":3,"data":{}}. Writing the data last lets
// peekSessionEnvelope stop before it reaches a large body.
std::string SessionMessage::textWithData(SessionMessageKind kind, const std::string &sessionUuid, int64_t leaderTerm,
                                         std::string_view dataText)
{
    // The same text as dumping {"kind", "session_uuid", "leader_term", "data"},
    // without first copying the data into that object.
    std::string text = "{\"kind\":";
    text += json::dump(Json(wireName(kind)));
    text += ",\"session_uuid\":";
    text += json::dump(Json(sessionUuid));
    text += ",\"leader_term\":";
    text += std::to_string(leaderTerm);
    text += ",\"data\":";
    text += dataText;
    text += '}';
    return text;
}

namespace {

// Keeps the scalars of the envelope's keys at the top level and nothing else.
struct EnvelopeReader : nlohmann::json_sax<Json> {
    // 0 outside the message, 1 directly inside its top object, higher inside nested values. Each
    // start callback must be matched by its end callback, or nested members would be taken for
    // envelope fields.
    int depth = 0;
    // The key most recently read at depth 1; the scalar that follows at that depth belongs to it.
    std::string topKey;
    // The top-level keys met so far, kept to notice a repeat. Reading stops once the envelope is
    // complete, so a repeat after that point is not seen here.
    std::vector<std::string> topKeys;
    // Needed because a false return from a callback ends the parse both on success and on failure;
    // this flag tells a duplicate key apart from an early finish.
    bool repeated = false;
    std::optional<std::string> kind;
    std::optional<std::string> session;
    std::optional<Json> term;

    bool complete() const { return kind && session && term; }
    // False stops the reading: the envelope is known, or cannot be.
    bool scalar(const Json &value)
    {
        // Scalars in nested values, and a text that is a bare scalar, are passed over without
        // ending the parse.
        if (depth != 1)
            return true;
        // A field of the wrong type is left unset, so the envelope can never become complete and
        // the peek answers none.
        if (topKey == "kind" && value.is_string())
            kind = value.get<std::string>();
        else if (topKey == "session_uuid" && value.is_string())
            session = value.get<std::string>();
        else if (topKey == "leader_term" && value.is_number())
            term = value;
        // With all three fields known, false ends the parse at once. The text after that point is
        // not examined, so data that is broken or absent does not show here.
        return !complete();
    }
    bool null() override { return scalar(Json()); }
    bool boolean(bool value) override { return scalar(Json(value)); }
    bool number_integer(number_integer_t value) override { return scalar(Json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return scalar(Json(value)); }
    bool number_float(number_float_t value, const string_t &) override { return scalar(Json(value)); }
    bool string(string_t &value) override
    {
        // Checked here as well as in scalar so that strings inside the data are skipped without
        // building a Json value for each one.
        if (depth != 1)
            return true;
        return scalar(Json(std::move(value)));
    }
    // The interface demands this callback, but JSON text has no binary values, so it is not
    // reached here.
    bool binary(binary_t &) override { return true; }
    bool start_object(std::size_t) override
    {
        ++depth;
        return true;
    }
    bool key(string_t &value) override
    {
        // Keys inside nested objects may repeat the envelope's names; without this test a "kind"
        // within the data would count as a duplicate or replace the current key.
        if (depth != 1)
            return true;
        // A member named twice fails the message, as the codec fails it.
        if (std::find(topKeys.begin(), topKeys.end(), value) != topKeys.end()) {
            repeated = true;
            return false;
        }
        topKeys.push_back(value);
        topKey = value;
        return true;
    }
    bool end_object() override
    {
        --depth;
        return true;
    }
    bool start_array(std::size_t) override
    {
        // Refuses a message whose top value is an array. Otherwise its elements would sit at depth
        // 1 and be handled like members of the envelope.
        if (depth == 0)
            return false;
        ++depth;
        return true;
    }
    bool end_array() override
    {
        --depth;
        return true;
    }
    // Ends the parse without throwing. The fields are then still incomplete, since a complete
    // envelope would have stopped the reading earlier.
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override { return false; }
};

} // namespace

// A cheap look at where a message belongs. A result does not mean that the whole text is valid:
// SessionMessage::parse can still refuse it, for example because data is missing or is no object.
std::optional<SessionEnvelope> peekSessionEnvelope(std::string_view text)
{
    EnvelopeReader reader;
    try {
        Json::sax_parse(text.begin(), text.end(), &reader);
    } catch (const std::exception &) {
        return std::nullopt;
    }
    // The order matters: complete() has to hold before the session and term are dereferenced. The
    // return value of sax_parse is of no use here, because it is false after a successful early
    // stop too.
    if (reader.repeated || !reader.complete() || reader.session->empty() || isBelowZero(*reader.term))
        return std::nullopt;
    const auto kind = parseSessionMessageKind(Json(*reader.kind));
    const auto term = truncatedNumber(*reader.term);
    if (!kind || !term)
        return std::nullopt;
    return SessionEnvelope{*kind, std::move(*reader.session), *term};
}

// ---- Commit coverage ----------------------------------------------------------

std::optional<CommitStreamKey> commitStreamKey(const Json &commit)
{
    if (!commit.is_object())
        return std::nullopt;
    const std::string *device = stringMember(commit, "commit_device_id");
    const Json *term = member(commit, "commit_leader_term");
    // The term is truncated before it goes into the key, so 3 and 3.0 name the same stream. Device
    // "d1" in term 3 gives the array text of "d1" and 3.
    if (device && term && term->is_number()) {
        const auto termValue = truncatedNumber(*term);
        // A term that does not fit gives no key at all; the commit does not fall back to the
        // legacy stream.
        if (!termValue)
            return std::nullopt;
        return json::dump(Json::array({*device, *termValue}));
    }
    // Commits without a device and numeric term share one stream, numbered by master_seq.
    if (const Json *masterSeq = member(commit, "master_seq"); masterSeq && masterSeq->is_number())
        return std::string(kLegacyCommitStream);
    return std::nullopt;
}

// Has to produce exactly the text of the overload above, because streams are matched by comparing
// these strings.
CommitStreamKey commitStreamKey(const std::string &commitDeviceId, int64_t leaderTerm)
{
    return json::dump(Json::array({commitDeviceId, leaderTerm}));
}

// commit_sequence goes before master_seq, so a commit with both is numbered within its own stream.
// A TypeError from the conversion is not caught here and passes through SessionCommitCoverage::add
// to its caller.
std::optional<int64_t> commitSequenceOf(const Json &commit)
{
    if (!commit.is_object())
        return std::nullopt;
    if (const Json *sequence = json::find(commit, "commit_sequence"))
        return json::asTruncatedInt(*sequence, "commit_sequence");
    if (const Json *masterSeq = json::find(commit, "master_seq"))
        return json::asTruncatedInt(*masterSeq, "master_seq");
    return std::nullopt;
}

// With head 3 and 5 pending, adding 4 makes pending {4, 5}; the loop absorbs both, the head
// becomes 5 and the pending set is dropped. Adding 7 instead would leave the head at 3 with {5, 7}
// pending.
void SessionCommitCoverage::add(const Json &commit)
{
    const auto key = commitStreamKey(commit);
    const auto sequence = commitSequenceOf(commit);
    // Sequences count from 1, and a head of 0 means that nothing contiguous is held yet.
    if (!key || !sequence || *sequence <= 0)
        return;
    const auto head = _contiguous.find(*key);
    int64_t contiguous = head == _contiguous.end() ? 0 : head->second;
    // A commit at or below the head is a duplicate and changes nothing; one that is already
    // pending is absorbed by the set.
    if (*sequence <= contiguous)
        return;
    auto &pending = _pending[*key];
    pending.insert(*sequence);
    while (contiguous < kMaxSequence && pending.erase(contiguous + 1) == 1)
        ++contiguous;
    // Stored even when it is still 0, so a stream known only by commits above a gap also appears
    // among the contiguous heads.
    _contiguous[*key] = contiguous;
    // Ends the life of the set that the pending reference names, so that reference must not be
    // used below this point.
    if (pending.empty())
        _pending.erase(*key);
    auto &highest = _highest[*key];
    highest = std::max(highest, *sequence);
}

// Has the effect of adding each sequence from first to last, but a run that touches the head is
// taken in one step. With head 3 and pending {6, 9}, the run 2 to 5 moves the head to 5, absorbs 6
// and leaves the head at 6 with {9} pending.
void SessionCommitCoverage::addRun(const CommitStreamKey &key, int64_t first, int64_t last)
{
    first = std::max<int64_t>(first, 1);
    if (last < first)
        return;
    const auto head = _contiguous.find(key);
    int64_t contiguous = head == _contiguous.end() ? 0 : head->second;
    if (last <= contiguous)
        return;
    auto &pending = _pending[key];
    // The sum cannot overflow: a head at the maximum would already have returned above, since last
    // cannot exceed it.
    if (first <= contiguous + 1) {
        // Joins the head: only the sequences held above it are left to absorb.
        contiguous = last;
        pending.erase(pending.begin(), pending.upper_bound(last));
        while (contiguous < kMaxSequence && pending.erase(contiguous + 1) == 1)
            ++contiguous;
    } else {
        // Leaves by break after handling last instead of testing sequence <= last, because last
        // may be the largest int64 and the increment would overflow. Each sequence is stored by
        // itself, so the cost grows with the length of the run.
        for (int64_t sequence = first;; ++sequence) {
            pending.insert(sequence);
            if (sequence == last)
                break;
        }
    }
    _contiguous[key] = contiguous;
    if (pending.empty())
        _pending.erase(key);
    auto &highest = _highest[key];
    highest = std::max(highest, last);
}

// Covers just what is held above the heads: pending {5, 6, 9} gives 5 to 6 and 9 to 9. Together
// with the contiguous heads this describes the held commits completely.
CommitRanges SessionCommitCoverage::receivedRanges() const
{
    CommitRanges ranges;
    for (const auto &[key, sequences] : _pending) {
        if (sequences.empty())
            continue;
        auto &runs = ranges[key];
        for (const int64_t sequence : sequences) {
            // The set is ascending, so a following sequence is greater than the last end and
            // adding 1 to that end cannot overflow.
            if (!runs.empty() && runs.back().end + 1 == sequence)
                runs.back().end = sequence;
            else
                runs.push_back({sequence, sequence});
        }
    }
    return ranges;
}

// Adds up the contiguous heads of the streams; pending commits do not count. Heads 4 and 3 give 7,
// even with sequence 9 pending in one of them.
int64_t SessionCommitCoverage::logIndex() const
{
    int64_t sum = 0;
    for (const auto &[key, head] : _contiguous)
        sum += head;
    return sum;
}

// Lists per remote stream what this station lacks up to the remote's highest sequence. With head
// 3, pending {5, 6} and a remote highest of 8, the gaps are 4 to 4 and 7 to 8. Streams the remote
// does not name, and those without gaps, are left out.
CommitRanges SessionCommitCoverage::missingRanges(const CommitVector &remoteHighest) const
{
    // Gives the pending reference below something lasting to refer to when a stream has no pending
    // set, without copying a set.
    static const std::set<int64_t> none;
    CommitRanges missing;
    for (const auto &[key, highest] : remoteHighest) {
        const auto head = _contiguous.find(key);
        int64_t cursor = head == _contiguous.end() ? 1 : head->second + 1;
        const auto pendingIt = _pending.find(key);
        const auto &pending = pendingIt == _pending.end() ? none : pendingIt->second;
        std::vector<CommitRange> gaps;
        bool pastEnd = false;
        for (auto it = pending.lower_bound(cursor); it != pending.end() && *it <= highest; ++it) {
            if (cursor < *it)
                gaps.push_back({cursor, *it - 1});
            // Nothing can follow the largest sequence, so the cursor is not moved on and pastEnd
            // suppresses the closing gap.
            if (*it == kMaxSequence) {
                pastEnd = true;
                break;
            }
            cursor = *it + 1;
        }
        if (!pastEnd && cursor <= highest)
            gaps.push_back({cursor, highest});
        if (!gaps.empty())
            missing.emplace(key, std::move(gaps));
    }
    return missing;
}

// Skips bad entries one by one and keeps the rest. Zero is kept as a valid head, 4.7 reads as 4,
// and -0.5 is dropped because its sign is tested before truncation.
CommitVector parseCommitVector(const Json &value)
{
    CommitVector vector;
    if (!value.is_object())
        return vector;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (!it->is_number())
            continue;
        if (isBelowZero(*it))
            continue;
        if (const auto number = truncatedNumber(*it))
            vector[it.key()] = *number;
    }
    return vector;
}

// Returns ranges that are sorted, do not overlap and do not touch, whatever order the sender used.
// The pairs [5,6], [1,2], [3,3] become 1 to 3 and 5 to 6. Invalid pairs are dropped singly, and a
// stream left without a valid pair is absent from the result.
CommitRanges parseCommitRanges(const Json &value)
{
    CommitRanges ranges;
    if (!value.is_object())
        return ranges;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (!it->is_array())
            continue;
        std::vector<CommitRange> pairs;
        const size_t count = std::min(it->size(), kMaxRangeElements);
        for (size_t i = 0; i < count; ++i) {
            const Json &element = (*it)[i];
            if (!element.is_array() || element.size() != 2)
                continue;
            const auto start = truncatedNumber(element[0]);
            const auto end = truncatedNumber(element[1]);
            // Sequences start at 1, so a range that includes 0 is dropped whole, not clipped; so
            // is one whose end lies before its start.
            if (!start || !end || *start <= 0 || *end < *start)
                continue;
            pairs.push_back({*start, *end});
        }
        if (pairs.empty())
            continue;
        std::sort(pairs.begin(), pairs.end(),
                  [](const CommitRange &a, const CommitRange &b) { return a.start < b.start; });
        std::vector<CommitRange> merged;
        for (const auto &pair : pairs) {
            // Touching ranges join as well as overlapping ones, hence the + 1. The test for the
            // maximum comes first so that the sum cannot overflow.
            if (!merged.empty() && (merged.back().end == kMaxSequence || pair.start <= merged.back().end + 1))
                merged.back().end = std::max(merged.back().end, pair.end);
            else
                merged.push_back(pair);
        }
        ranges[it.key()] = std::move(merged);
    }
    return ranges;
}

Json commitVectorJson(const CommitVector &vector)
{
    Json object = Json::object();
    for (const auto &[key, sequence] : vector)
        object[key] = sequence;
    return object;
}

// Writes each range as a two-element array with both ends included, the form that
// parseCommitRanges reads.
Json commitRangesJson(const CommitRanges &ranges)
{
    Json object = Json::object();
    for (const auto &[key, list] : ranges) {
        Json pairs = Json::array();
        for (const auto &range : list)
            pairs.push_back(Json::array({range.start, range.end}));
        object[key] = std::move(pairs);
    }
    return object;
}

// ---- Message data -------------------------------------------------------------

Json helloData(const RosterEntry &ownEntry, const std::string &certificatePem,
               const std::string &certificateFingerprint, const SessionCommitCoverage &coverage)
{
    // The roster entry's fields come first and the assignments below replace any of the same name.
    // The key proof signs this object's text with the nonce appended, so the hello that is sent
    // and the hello that is signed need the same keys in the same order.
    Json data = ownEntry.toJson();
    data["protocol_version"] = kSessionProtocolVersion;
    data["capabilities"] = sessionCapabilities();
    data["certificate_pem"] = certificatePem;
    data["certificate_fingerprint"] = certificateFingerprint;
    data["commit_vector"] = commitVectorJson(coverage.contiguousHeads());
    return data;
}

// The host merges these two members after the keys of the received hello before it checks the
// proof, so the names must match what that check expects.
Json keyProofData(const std::string &nonce, const std::string &keyProof)
{
    Json data = Json::object();
    data["nonce"] = nonce;
    data["key_proof"] = keyProof;
    return data;
}

Json welcomeData(const WelcomeFields &fields, const SessionCommitCoverage &coverage)
{
    Json data = Json::object();
    data["device_count"] = fields.deviceCount;
    data["max_devices"] = kMaxSessionDevices;
    data["master_seq"] = fields.masterSeq;
    data["master_device_id"] = fields.masterDeviceId;
    // The head alone would hide commits held above a gap; the received ranges on the next line add
    // them, so the peer can tell what the host really lacks.
    data["commit_vector"] = commitVectorJson(coverage.contiguousHeads());
    data["commit_received"] = commitRangesJson(coverage.receivedRanges());
    data["trusted_devices"] = trustedList(fields.trustedDevices);
    data["trusted_commit_certificates"] = trustedList(fields.trustedCommitCertificates);
    data["protocol_version"] = kSessionProtocolVersion;
    data["capabilities"] = sessionCapabilities();
    data["session_secret"] = fields.sessionSecret;
    return data;
}

Json rejectData(SessionRejectReason reason, const std::optional<std::string> &requiredCapability)
{
    Json data = Json::object();
    data["reason"] = wireName(reason);
    // Without a required capability the key is left out altogether, not written as null.
    if (requiredCapability)
        data["required_capability"] = *requiredCapability;
    return data;
}

Json scanData(const Json &scanRow, const Json &captureSidecar)
{
    Json data = Json::object();
    data["scan"] = scanRow;
    data["capture_sidecar"] = captureSidecar;
    return data;
}

// Carries the same scan and sidecar as scanData, with the replay_provisional flag as the mark that
// tells the two apart.
Json provisionalReplayScanData(const Json &scanRow, const Json &captureSidecar)
{
    Json data = Json::object();
    data["capture_sidecar"] = captureSidecar;
    data["replay_provisional"] = true;
    data["scan"] = scanRow;
    return data;
}

Json commitData(const Json &captureSidecar, const Json &captureFinal, const Json &scanRow, const Json &commit,
                std::optional<int64_t> masterSeq)
{
    Json data = Json::object();
    data["capture_sidecar"] = captureSidecar;
    data["capture_final"] = captureFinal;
    data["scan"] = scanRow;
    data["commit"] = commit;
    // The key is present even without a number, then with the value null; the heartbeat and
    // acknowledgement builders treat their optional values the same way.
    data["master_seq"] = json::orNull(masterSeq);
    return data;
}

// The stored commit serves as both scan and commit, and the replay flag separates this form from
// the one commitData makes.
Json replayedCommitData(const Json &captureSidecar, const Json &captureFinal, const Json &storedCommit)
{
    Json data = Json::object();
    data["capture_sidecar"] = captureSidecar;
    data["capture_final"] = captureFinal;
    data["replay"] = true;
    data["scan"] = storedCommit;
    data["commit"] = storedCommit;
    // Taken over as stored, without conversion; a commit without the member, or one that is no
    // object, gives null.
    const Json *masterSeq = storedCommit.is_object() ? member(storedCommit, "master_seq") : nullptr;
    data["master_seq"] = masterSeq ? *masterSeq : Json(nullptr);
    return data;
}

Json replicateAckData(const std::string &clientScanId, std::optional<int64_t> masterSeq,
                      const SessionCommitCoverage &coverage)
{
    Json data = Json::object();
    data["client_scan_id"] = clientScanId;
    data["master_seq"] = json::orNull(masterSeq);
    // The sum of the heads sent on the next line, so two stations with different streams can
    // report the same index. The vector is what tells them apart.
    data["last_log_index"] = coverage.logIndex();
    data["commit_vector"] = commitVectorJson(coverage.contiguousHeads());
    return data;
}

Json hostHeartbeatData(const HostHeartbeatFields &fields, const SessionCommitCoverage &coverage)
{
    Json data = Json::object();
    data["master_device_id"] = fields.masterDeviceId;
    data["manifest_cursor"] = json::orNull(fields.manifestCursor);
    data["master_seq"] = fields.masterSeq;
    // The highest sequences seen, gaps ignored, while commit_vector stops at the first gap. A host
    // holding 1 to 3 and 5 of a stream sends 5 here, 3 in commit_vector and the range 5 to 5 in
    // commit_received.
    data["commit_heads"] = commitVectorJson(coverage.highestHeads());
    data["commit_vector"] = commitVectorJson(coverage.contiguousHeads());
    data["commit_received"] = commitRangesJson(coverage.receivedRanges());
    data["manifest_relay_available"] = fields.manifestRelayAvailable;
    data["manifest_relay_devices"] = fields.manifestRelayDevices;
    Json roster = Json::array();
    for (const auto &entry : fields.roster)
        roster.push_back(entry.toJson());
    data["roster"] = std::move(roster);
    data["sent_at"] = fields.sentAt.toLocal().toIso8601();
    data["heartbeat_seq"] = fields.heartbeatSeq;
    return data;
}

Json peerHeartbeatData(int64_t lastLogIndex, bool relayAvailable, std::optional<int64_t> heardHeartbeat)
{
    Json data = Json::object();
    data["last_log_index"] = lastLogIndex;
    data["relay_available"] = relayAvailable;
    data["heard_heartbeat_seq"] = json::orNull(heardHeartbeat);
    return data;
}

// Takes the result of missingRanges. parseCommitRanges reads at most 1000 ranges per stream, so
// gaps beyond that have to be asked for again in a later request.
Json replayRequestData(const CommitRanges &missing)
{
    Json data = Json::object();
    data["ranges"] = commitRangesJson(missing);
    return data;
}

Json commitReplayData(const Json &commit, const Json &captureSidecar, const Json &captureFinal)
{
    Json data = Json::object();
    data["commit"] = commit;
    data["capture_sidecar"] = captureSidecar;
    data["capture_final"] = captureFinal;
    return data;
}

Json manifestRelayData(const Json &relayProofs)
{
    Json data = Json::object();
    data["relay_proofs"] = relayProofs;
    return data;
}

Json serverOutcomesData(const Json &results)
{
    Json data = Json::object();
    data["results"] = results;
    return data;
}

Json captureOperationRequestData(const Json &operation)
{
    Json data = Json::object();
    data["operation"] = operation;
    return data;
}

Json captureOperationResultsData(const Json &results)
{
    Json data = Json::object();
    data["results"] = results;
    return data;
}

// Keeps the operation's id beside the error text, so the asking station can match the failure to
// its request.
Json captureOperationErrorData(const std::string &operationUuid, const std::string &error)
{
    Json data = Json::object();
    data["operation_uuid"] = operationUuid;
    data["error"] = error;
    return data;
}

// ---- Manifests sent to peers -------------------------------------------------

TicketIndex::TicketIndex(const std::vector<TicketSnapshot> &tickets)
{
    // Goes through put so that hashes repeated in the list are settled by the same rule as later
    // additions.
    for (const auto &ticket : tickets)
        put(ticket);
}

// The pointer leads into the index's own slot, so do not keep it across a later put or erase. It
// is null when the hash is not held.
const TicketSnapshot *TicketIndex::find(const std::string &hash) const
{
    const auto it = _positions.find(hash);
    return it == _positions.end() ? nullptr : &*_slots[it->second];
}

// A new hash goes to the end. For a held hash, ticketThatCounts picks between the two tickets and
// a winning newcomer takes over the old slot, so the order of the list does not change.
void TicketIndex::put(TicketSnapshot ticket)
{
    const auto it = _positions.find(ticket.qrPayloadHash());
    if (it != _positions.end()) {
        // The function returns a reference to one of its two arguments, so comparing addresses
        // shows whether the newcomer won.
        if (&ticketThatCounts(*_slots[it->second], ticket) == &ticket)
            _slots[it->second] = std::move(ticket);
        return;
    }
    // Must come before the emplace into the slots: the current size is the position the new slot
    // will get, and the hash is read before the ticket is moved away.
    _positions.emplace(ticket.qrPayloadHash(), _slots.size());
    _slots.emplace_back(std::move(ticket));
}

bool TicketIndex::erase(const std::string &hash)
{
    const auto it = _positions.find(hash);
    if (it == _positions.end())
        return false;
    // The slot is emptied but not removed, because removal would shift the positions stored for
    // later tickets. If the same hash is put again, it gets a new slot at the end.
    _slots[it->second].reset();
    _positions.erase(it);
    return true;
}

std::vector<TicketSnapshot> TicketIndex::tickets() const
{
    std::vector<TicketSnapshot> out;
    // Each position entry belongs to one filled slot, so this is the exact number of tickets
    // copied below.
    out.reserve(_positions.size());
    for (const auto &slot : _slots) {
        if (slot)
            out.push_back(*slot);
    }
    return out;
}

namespace {

Json ticketList(const std::vector<TicketSnapshot> &tickets)
{
    Json list = Json::array();
    for (const auto &ticket : tickets)
        list.push_back(ticketWire(ticket));
    return list;
}

// A host's manifest text that does not read is the host's fault; it reads as
// a format error, and the peer then asks for the whole manifest.
template<typename Read>
OfflineManifest readManifest(Read read)
{
    // Only TypeError is translated; a FormatError or any other exception from the reader passes
    // through unchanged.
    try {
        return read();
    } catch (const TypeError &error) {
        throw FormatError(error.what());
    }
}

} // namespace

Json ticketWire(const TicketSnapshot &ticket)
{
    Json wire = ticket.toSql();
    wire["assigned"] = ticket.assigned();
    // Copied into a value of its own so that no reference into wire is held while the next line
    // inserts another key. Both keys therefore carry the same time.
    Json checkIn = wire["initial_check_in_time"];
    wire["check_in_time"] = std::move(checkIn);
    return wire;
}

// The result has no delta flag, which is how applyManifestWire knows to read it as a whole
// manifest that needs no base.
Json manifestWire(const OfflineManifest &manifest)
{
    Json wire = manifestWireHeader(manifest);
    wire["tickets"] = ticketList(manifest.tickets());
    return wire;
}

Json manifestWireHeader(const OfflineManifest &manifest)
{
    Json wire = Json::object();
    wire["event_uuid"] = manifest.eventUuid();
    wire["event_name"] = manifest.eventName();
    wire["manifest_hash"] = manifest.manifestHash();
    wire["generated_at"] = manifest.generatedAt().toIso8601();
    wire["stale_after_minutes"] = int64_t(manifest.staleAfter().count());
    wire["ticket_protocol"] = manifest.ticketProtocol();
    wire["cursor"] = json::orNull(manifest.cursor());
    wire["admission_time_contract_version"] = manifest.admissionTimeContractVersion();
    wire["capture_policy"] = manifest.capturePolicy();
    wire["capture_encryption_key"] = manifest.captureEncryptionKey().value_or(Json(nullptr));
    wire["trusted_relay_public_key"] = json::orNull(manifest.trustedRelayPublicKey());
    wire["revision"] = json::orNull(manifest.revision());
    wire["server_checked_in_count"] = json::orNull(manifest.serverCheckedInCount());
    wire["server_updated_at"] = json::orNull(manifest.serverUpdatedAt());
    return wire;
}

namespace {

// Equal fields make equal stored forms; only a difference is worth building
// the stored forms for.
bool sameTicket(const TicketSnapshot &a, const TicketSnapshot &b)
{
    return a.sameRecord(b) || a.fields() == b.fields() || a.toSql() == b.toSql();
}

} // namespace

Json manifestUpdateWire(const OfflineManifest &previous, const OfflineManifest &next)
{
    const TicketTable before(previous, TicketTable::payloadHashOf);
    const auto edit = ticketListEdit(before, next.tickets());
    return manifestUpdateWire(before, before.updatedTo(next, edit), edit);
}

// Weighs each affected hash by its counting ticket before and after, and sends only the
// differences. With an edit just the hashes it touches are looked at; without one, both lists are
// walked in full. When a delta would save nothing, the whole manifest is returned instead.
Json manifestUpdateWire(const TicketTable &before, const TicketTable &after, const std::optional<TicketListEdit> &edit)
{
    // A peer holds one ticket per hash: the one that counts, where the
    // first stood. Each hash is weighed once, in the order of the list.
    std::vector<std::pair<uint32_t, TicketSnapshot>> changed;
    // Positions here refer to the old list, those in changed to the new one, so the two lists are
    // sorted separately and their positions must not be compared.
    std::vector<std::pair<uint32_t, std::string>> removed;
    const auto weigh = [&](const std::string &hash) {
        const auto now = after.positions(hash);
        const auto then = before.positions(hash);
        if (now) {
            const TicketSnapshot &ticket = *after.counting(hash);
            // Compares the counting tickets, not the positions, so a ticket that merely moved
            // within the list is not sent.
            if (!then || !sameTicket(*before.counting(hash), ticket))
                changed.emplace_back(now->first, ticket);
        } else if (then) {
            removed.emplace_back(then->first, hash);
        }
    };
    if (edit) {
        // Points at the hashes inside the two tables, which outlive this block, to avoid copying
        // the strings.
        std::vector<const std::string *> hashes;
        for (const uint32_t position : edit->dropped)
            hashes.push_back(&before.tickets()[position].qrPayloadHash());
        for (const uint32_t position : edit->added)
            hashes.push_back(&after.tickets()[position].qrPayloadHash());
        const auto byText = [](const std::string *a, const std::string *b) { return *a < *b; };
        const auto sameText = [](const std::string *a, const std::string *b) { return *a == *b; };
        std::sort(hashes.begin(), hashes.end(), byText);
        // A replaced ticket appears among both the dropped and the added, so its hash comes up
        // twice. Without this step it would be weighed twice and sent twice. unique removes
        // neighbours only, hence the sort by text before it.
        hashes.erase(std::unique(hashes.begin(), hashes.end(), sameText), hashes.end());
        for (const std::string *hash : hashes)
            weigh(*hash);
    } else {
        const auto &old = before.tickets();
        for (uint32_t i = 0; i < old.size(); ++i) {
            // Handles a hash only where it first stands, so repeats in the old list are not
            // weighed again. The second loop then takes just the hashes that the old list lacks,
            // and together the loops visit each hash once.
            if (before.positions(old[i].qrPayloadHash())->first == i)
                weigh(old[i].qrPayloadHash());
        }
        const auto &now = after.tickets();
        for (uint32_t i = 0; i < now.size(); ++i) {
            if (after.positions(now[i].qrPayloadHash())->first == i && !before.positions(now[i].qrPayloadHash()))
                weigh(now[i].qrPayloadHash());
        }
    }
    const OfflineManifest &next = after.manifest();
    // Counts changes and removals against the size of the new list: with 10 tickets, 7 changed and
    // 3 removed already give the whole manifest. An empty new list always does.
    if (changed.size() + removed.size() >= next.tickets().size())
        return manifestWire(next);

    const auto byPosition = [](const auto &a, const auto &b) { return a.first < b.first; };
    // With an edit the hashes were weighed in text order, so sorting restores list order. New
    // tickets must arrive in that order, because the peer appends them as they come.
    std::sort(changed.begin(), changed.end(), byPosition);
    std::sort(removed.begin(), removed.end(), byPosition);
    Json removedHashes = Json::array();
    for (auto &[position, hash] : removed)
        removedHashes.push_back(std::move(hash));
    std::vector<TicketSnapshot> changedTickets;
    changedTickets.reserve(changed.size());
    for (const auto &[position, ticket] : changed)
        changedTickets.push_back(ticket);

    const OfflineManifest &previous = before.manifest();
    // Starts from the stored metadata row; the assignments below set the members that a delta
    // needs on top of it, replacing any of the same name.
    Json delta = next.toMetaRow();
    delta["cursor"] = json::orNull(next.cursor());
    delta["server_checked_in_count"] = json::orNull(next.serverCheckedInCount());
    delta["server_updated_at"] = json::orNull(next.serverUpdatedAt());
    delta["capture_policy"] = next.capturePolicy();
    delta["capture_encryption_key"] = next.captureEncryptionKey().value_or(Json(nullptr));
    delta["delta"] = true;
    // The base hash and cursor say which manifest this delta applies to; applyManifestWire refuses
    // it unless both equal those of the manifest it holds.
    delta["base_manifest_hash"] = previous.manifestHash();
    delta["base_cursor"] = json::orNull(previous.cursor());
    delta["removed_payload_hashes"] = std::move(removedHashes);
    delta["tickets"] = ticketList(changedTickets);
    return delta;
}

// Builds a new manifest and leaves current as it is, so a FormatError halfway loses nothing. A
// whole manifest ignores current; a delta needs it.
OfflineManifest applyManifestWire(const std::optional<OfflineManifest> &current, const Json &data)
{
    if (!data.is_object())
        throw FormatError("A manifest message must be an object.");
    const Json *deltaFlag = member(data, "delta");
    // Only the boolean true marks a delta; a missing flag, 1 or "true" makes the data read as a
    // whole manifest.
    if (!deltaFlag || *deltaFlag != Json(true))
        return readManifest([&] { return OfflineManifest::fromJson(data); });

    const Json *baseHash = member(data, "base_manifest_hash");
    const Json *baseCursor = member(data, "base_cursor");
    // A missing base member counts as null, so a delta without base_cursor fits a held manifest
    // that has no cursor. Both hash and cursor must match, because the changes make sense only on
    // the exact list they were computed from.
    if (!current || !json::sameValue(baseHash ? *baseHash : Json(nullptr), Json(current->manifestHash())) ||
        !json::sameValue(baseCursor ? *baseCursor : Json(nullptr), json::orNull(current->cursor())))
        throw FormatError(kManifestDeltaBaseMissingText);

    // Holds views of strings inside data, which stay valid because data is not changed during the
    // call.
    std::unordered_set<std::string_view> removed;
    if (const Json *hashes = member(data, "removed_payload_hashes"); hashes && !hashes->is_null()) {
        if (!hashes->is_array())
            throw FormatError("A manifest delta lists its removed tickets in a list.");
        for (const Json &hash : *hashes) {
            if (!hash.is_string())
                throw FormatError("A manifest delta names removed tickets by their hash.");
            removed.insert(hash.get_ref<const std::string &>());
        }
    }
    const OfflineManifest delta = readManifest([&] { return OfflineManifest::fromJson(data); });
    std::unordered_map<std::string_view, const TicketSnapshot *> changed;
    // When the delta repeats a hash, the last ticket with it wins.
    for (const auto &ticket : delta.tickets())
        changed.insert_or_assign(ticket.qrPayloadHash(), &ticket);

    // One ticket per hash, the one that counts, where the first stood; a
    // changed ticket (the host's, which counts already) takes its hash's
    // place, unless that hash was removed: it then comes last, with the new
    // ones. Kept tickets stay the records they were.
    const TicketTable held(*current, TicketTable::payloadHashOf);
    const auto &old = current->tickets();
    std::vector<TicketSnapshot> tickets;
    tickets.reserve(old.size() + delta.tickets().size());
    std::unordered_set<std::string_view> placed;
    for (uint32_t i = 0; i < old.size(); ++i) {
        const std::string &hash = old[i].qrPayloadHash();
        const auto at = held.positions(hash);
        // Skips later repeats of a hash and the removed ones. A removed hash is not marked as
        // placed, so if the delta also carries a ticket for it, the loop below appends that
        // ticket.
        if (at->first != i || removed.contains(hash))
            continue;
        if (const auto found = changed.find(hash); found != changed.end()) {
            tickets.push_back(*found->second);
            placed.insert(hash);
        } else {
            tickets.push_back(*held.counting(hash));
        }
    }
    // Appends what found no place in the old list, each hash once. With A, B, C held, B removed,
    // and C and D sent, the result is A, the new C, D.
    for (const auto &ticket : delta.tickets()) {
        if (placed.insert(ticket.qrPayloadHash()).second)
            tickets.push_back(*changed.at(ticket.qrPayloadHash()));
    }
    // Everything except the ticket list comes from the delta, so the cursor and hash of the result
    // are the new ones that the next delta must build on.
    auto fields = delta.fields();
    fields.tickets = std::move(tickets);
    return OfflineManifest(std::move(fields));
}

// ---- Guest-capture operations -------------------------------------------------

void validateCaptureOperation(const Json &operation, const std::string &eventUuid, const std::string &sessionUuid)
{
    if (!operation.is_object())
        invalidOperation();
    admissionTimeContractVersion(operation);
    // An unknown key refuses the whole operation instead of being ignored.
    for (auto it = operation.begin(); it != operation.end(); ++it) {
        if (std::find(kOperationKeys.begin(), kOperationKeys.end(), it.key()) == kOperationKeys.end())
            invalidOperation();
    }
    const std::string *event = stringMember(operation, "event_uuid");
    const std::string *session = stringMember(operation, "session_uuid");
    // The operation must name exactly the event and session the caller gave; an absent or
    // non-string id fails like a wrong one.
    if (!event || *event != eventUuid || !session || *session != sessionUuid)
        invalidOperation();
    const std::string *type = stringMember(operation, "type");
    if (!type || std::find(kOperationTypes.begin(), kOperationTypes.end(), *type) == kOperationTypes.end())
        invalidOperation();
    const std::string *operationUuid = stringMember(operation, "operation_uuid");
    // The limit counts code points, not bytes, so 128 two-byte characters pass although they take
    // 256 bytes. The emptiness test runs first and also guards against the null pointer.
    if (!isNonEmptyString(operationUuid) || text::codePointCount(*operationUuid) > 128)
        invalidOperation();
    if (!isNonEmptyString(stringMember(operation, "original_client_scan_id")))
        invalidOperation();
    // The other two types end here, so their capture_envelope, capture_policy and
    // issued_ticket_uuid are not checked even when present.
    if (*type != "preview_capture")
        return;
    const Json *envelope = member(operation, "capture_envelope");
    const Json *policy = member(operation, "capture_policy");
    if (!envelope || !envelope->is_object() || !policy || !policy->is_object() ||
        !isNonEmptyString(stringMember(operation, "issued_ticket_uuid")))
        throw FormatError(kIncompleteCapturePreviewText);
    // The parsed objects are dropped; the calls are made so that whatever fromJson throws for a
    // bad envelope or policy reaches the caller.
    CaptureEnvelope::fromJson(*envelope);
    GuestCapturePolicy::fromJson(*policy);
}

// Looks at the type alone and does not replace validateCaptureOperation. confirm_existing_guest
// gives false here although it is a valid type there.
bool isRelayableCaptureOperation(const Json &operation)
{
    if (!operation.is_object())
        return false;
    const std::string *type = stringMember(operation, "type");
    return type && (*type == "preview_capture" || *type == "refresh_capture_match");
}

} // namespace kr
