/*
 * Takes a signed commit apart into deflated text, signature bytes and certificate, and builds it
 * again from them. compact works on a finished commit, compactBeforeSigning on one whose signature
 * is still to come; both give nothing when the rebuilt JSON would differ from the commit.
 * vouchedForm then puts a digest before the deflated text, and vouches computes it again on a
 * later read. expand accepts bytes with or without the digest and skips over it; comparing it is
 * left to vouches.
 */
#include "data/stored_commit.h"

#include "core/crypto.h"
#include "core/errors.h"
#include "data/deflated_text.h"

#include <string_view>

namespace kr::stored_commit {

namespace {

// The leading byte of a deflated text names the dictionary it was deflated
// against; a stored form is read with the dictionary it names, so this one
// never changes (a better one would take the next number). With its high
// bit set, a digest of kDigestBytes follows it, before the deflated text.
constexpr char kDictionaryOne = 1;
constexpr char kWithDigest = char(0x80);
constexpr qsizetype kDigestBytes = 16;

// Where the deflated text starts: at 1 in a plain form, at 1 + 16 = 17 when the high bit says that
// a digest follows. It reads the first byte, so callers rule out empty bytes beforehand.
qsizetype textOffset(const QByteArray &stored)
{
    return (stored[0] & kWithDigest) ? 1 + kDigestBytes : 1;
}

// Over the leading byte too: the text is read with the dictionary it names.
QByteArray digestOf(const Key &key, const std::string &fingerprint, char form, QByteArrayView deflated,
                    QByteArrayView signature)
{
    // The identity goes in as a JSON array, whose quotes and commas keep neighbouring fields
    // apart: "ab","c" and "a","bc" give different bytes. Changing the fields or their order would
    // make vouches refuse the digests already stored.
    const std::string identity = json::dump(Json::array({key.sessionUuid, key.commitDeviceId, key.commitLeaderTerm,
                                                         key.commitSequence, key.clientScanId, fingerprint}));
    QByteArray bytes(identity.data(), qsizetype(identity.size()));
    bytes.append('\0').append(form).append(deflated).append('\0').append(signature);
    // The first 16 of SHA-256's 32 bytes; vouches slices out the same number.
    return crypto::sha256(bytes).left(kDigestBytes);
}

// What signed texts usually hold, the most frequent last (deflate reaches
// the end of its dictionary most cheaply).
constexpr std::string_view kDictionary =
    "\"duplicateOfflineScan\",\"alreadyCheckedIn\",\"unknownTicket\",\"wrongEvent\",\"invalidTicket\","
    "\"observation\",\"localOnly\",\"provisional\",\"pendingMaster\",\"camera\",\"externalInput\",\"keyboard\","
    "Another device already checked in this ticket. First scan wins.\",\"guest_ticket_uuid\":null,"
    "{\"type\":\"korimbet_raruda_host_commit_v3\",\"scan\":{\"note\":null,\"capture_policy_json\":null,"
    "\"capture_envelope_hash\":null,\"guest_confirmation_json\":null,\"client_scan_id\":\"\",\"session_uuid\":\"\","
    "\"event_uuid\":\"\",\"device_id\":\"\",\"device_name\":\"\",\"scanner_user_id\":\"\",\"scanner_name\":\"\","
    "\"source\":\"\",\"payload_hash\":\"\",\"raw_payload\":\"\",\"captured_at\":\"2026-01-01T00:00:00.000\","
    "\"resolved_at\":\"2026-01-01T00:00:00.000\",\"status\":\"accepted\",\"guest_ticket_uuid\":\"\","
    "\"issued_ticket_uuid\":\"\",\"admission_uuid\":\"\",\"record_kind\":\"admissionCommand\","
    "\"local_verdict\":\"accepted\",\"decision_status\":\"accepted\",\"authority\":\"hostCommit\","
    "\"origin_sequence\":1,\"commit_device_id\":\"\",\"commit_leader_term\":1,\"commit_sequence\":1,"
    "\"ticket_name\":\"\",\"ticket_holder_name\":\"\",\"quantity\":1,\"check_in_time\":null,"
    "\"admission_time_contract_version\":1,\"admission_check_in_at\":\"\",\"duplicate_of_scan_id\":null,"
    "\"message\":\"Checked in\",\"sync_status\":\"pendingBackend\",\"participant_label\":\"\",\"uploaded_at\":null,"
    "\"server_status\":null,\"last_upload_attempt_at\":null,\"upload_attempt_count\":0,\"master_seq\":1}}";

// The result carries no digest yet, since that also covers the signature and the row, which are
// not known here.
QByteArray deflateText(const std::string &text)
{
    const auto deflated = deflated_text::deflate(text, kDictionary);
    if (!deflated)
        throw StateError("The commit log could not deflate a commit.");
    return QByteArray(1, kDictionaryOne).append(*deflated);
}

std::string inflateText(const QByteArray &deflated)
{
    // Masking off the high bit lets 0x01 and 0x81 both pass as dictionary one. The empty check
    // must come first because the other two read the first byte, and the size check keeps sliced
    // from starting past the end.
    if (deflated.isEmpty() || (deflated[0] & ~kWithDigest) != kDictionaryOne || deflated.size() < textOffset(deflated))
        throw FormatError("A stored commit is of an unknown form.");
    auto text = deflated_text::inflate(QByteArrayView(deflated).sliced(textOffset(deflated)), kDictionary);
    if (!text)
        throw FormatError("A stored commit could not be read.");
    return std::move(*text);
}

// The pointer leads into `map` and is good only while that map lives unchanged. Null stands for a
// missing member as well as for one that is not a string.
const std::string *textAt(const Json &map, const char *key)
{
    const auto found = map.find(key);
    return found != map.end() && found->is_string() ? &found->get_ref<const std::string &>() : nullptr;
}

// Both compact and expand build the proof here, so what compact compared is what expand later
// gives. Renaming, adding or reordering members would change how stored commits come back.
Json withProof(Json scan, const std::string &text, const QByteArray &signature, const std::string &certificatePem)
{
    Json proof = Json::object();
    proof["payload_base64"] = crypto::base64Encode(QByteArrayView(text.data(), qsizetype(text.size())));
    proof["signature_base64"] = crypto::base64Encode(signature);
    proof["certificate_pem"] = certificatePem;
    scan["host_commit_proof"] = std::move(proof);
    return scan;
}

// Throws when the text has no "scan" object; the two compacting functions turn that into no
// compact form, while expand lets it through.
Json signedScanOf(const std::string &text)
{
    const Json signedObject = json::parseObject(text);
    const auto scan = signedObject.find("scan");
    if (scan == signedObject.end() || !scan->is_object())
        throw FormatError("A stored commit holds no signed scan.");
    return *scan;
}

// A missing, null or non-numeric value gives nothing and does not stop the commit from being
// compacted.
std::optional<int64_t> masterSeqOf(const Json &scan)
{
    const auto masterSeq = scan.find("master_seq");
    return masterSeq != scan.end() && masterSeq->is_number() ? std::optional(json::asTruncatedInt(*masterSeq))
                                                             : std::nullopt;
}

} // namespace

std::optional<Compact> compact(const Json &commit)
{
    try {
        if (!commit.is_object())
            return std::nullopt;
        const auto proof = commit.find("host_commit_proof");
        // Exactly three members, and the three looked up below: a fourth has no place in the
        // compact form and would be lost.
        if (proof == commit.end() || !proof->is_object() || proof->size() != 3)
            return std::nullopt;
        const std::string *payload = textAt(*proof, "payload_base64");
        const std::string *signature = textAt(*proof, "signature_base64");
        const std::string *pem = textAt(*proof, "certificate_pem");
        if (!payload || !signature || !pem)
            return std::nullopt;
        const QByteArray text = crypto::base64DecodeCanonical(*payload);
        const std::string signedText(text.constData(), size_t(text.size()));
        Compact form{.signedScan = deflateText(signedText),
                     .signature = crypto::base64DecodeCanonical(*signature),
                     .certificatePem = *pem,
                     .masterSeq = std::nullopt};
        // The outer map is taken from the signed text, not from the commit. If the commit said
        // quantity 2 where the signed scan says 1, the dumps would differ and the commit would get
        // no compact form.
        const Json restored = withProof(signedScanOf(signedText), signedText, form.signature, *pem);
        if (json::dump(restored) != json::dump(commit))
            return std::nullopt;
        form.masterSeq = masterSeqOf(restored);
        return form;
    } catch (const std::exception &) {
        // A step that throws, for example on signed text without a scan, means the same as a
        // failed comparison: the commit has no compact form.
        return std::nullopt;
    }
}

std::optional<Compact> compactBeforeSigning(const Json &scan, const std::string &signedText,
                                            const std::string &certificatePem)
{
    try {
        // The signed commit will be the scan with its proof appended, and the
        // compact form brings back the signed text's scan with the same proof.
        if (!scan.is_object() || scan.contains("host_commit_proof"))
            return std::nullopt;
        const Json signedScan = signedScanOf(signedText);
        if (json::dump(signedScan) != json::dump(scan))
            return std::nullopt;
        // The signature stays empty here and must be filled in before vouchedForm is called,
        // because the digest covers it.
        return Compact{.signedScan = deflateText(signedText),
                       .signature = {},
                       .certificatePem = certificatePem,
                       .masterSeq = masterSeqOf(signedScan)};
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

QByteArray vouchedForm(const QByteArray &signedScan, const QByteArray &signature, const std::string &fingerprint,
                       const Key &key)
{
    if (signedScan.isEmpty())
        throw FormatError("A stored commit is of an unknown form.");
    // A digest already present is dropped and made anew, so plain and vouched bytes are both
    // accepted. A plain form of 100 bytes becomes 1 + 16 + 99 = 116 bytes.
    const QByteArray deflated = signedScan.mid(textOffset(signedScan));
    // The flag is set before the digest is taken, since the digest covers the byte as stored: 0x01
    // becomes 0x81.
    QByteArray form(1, char(signedScan[0] | kWithDigest));
    return form.append(digestOf(key, fingerprint, form[0], deflated, signature)).append(deflated);
}

bool vouches(const QByteArray &signedScan, const QByteArray &signature, const std::string &fingerprint, const Key &key)
{
    // A plain form is refused here rather than thrown on, and so is one with no text after its 17
    // leading bytes. The size test comes first, so empty bytes are never indexed.
    if (signedScan.size() <= 1 + kDigestBytes || !(signedScan[0] & kWithDigest))
        return false;
    const QByteArrayView stored(signedScan);
    // The digest is computed from the caller's key, signature and fingerprint, so bytes stored for
    // sequence 7 do not match when read under sequence 8.
    return stored.sliced(1, kDigestBytes) ==
           QByteArrayView(digestOf(key, fingerprint, stored[0], stored.sliced(1 + kDigestBytes), signature));
}

Json expand(const QByteArray &signedScan, const QByteArray &signature, const std::string &certificatePem)
{
    // Throws FormatError for an unknown form, text that does not inflate or text without a scan,
    // where compact would return nothing.
    const std::string text = inflateText(signedScan);
    return withProof(signedScanOf(text), text, signature, certificatePem);
}

} // namespace kr::stored_commit
