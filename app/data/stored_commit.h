#pragma once
// The compact form in which the commit log keeps a signed commit whose proof
// this station made or checked: the signed text deflated against a
// dictionary of its usual keys, the signature's bytes, and the certificate
// once per signer (in commit_certificates). The outer map of such a commit
// is the signed scan itself, so nothing else needs keeping; the form is only
// taken when the commit comes back from it byte for byte.

#include "core/json.h"

#include <QByteArray>

#include <memory>
#include <optional>
#include <string>

namespace kr::stored_commit {

struct Compact {
    QByteArray signedScan; // the deflated signed text
    QByteArray signature;
    std::string certificatePem;
    std::optional<int64_t> masterSeq; // of the signed scan, for the log's state
};

// A commit payload with its proof, and the compact form the log keeps of it
// (none when it has none).
struct SignedCommit {
    Json payload;
    std::shared_ptr<const Compact> compact;
};

// Which commit a log row holds.
struct Key {
    std::string sessionUuid;
    std::string commitDeviceId;
    int64_t commitLeaderTerm = 0;
    int64_t commitSequence = 0;
    std::string clientScanId;
};

// A commit the log keeps in its compact form, as stored: the proof's parts
// with the row's identity, for a check of its signature.
struct Row {
    Key key;
    QByteArray signedScan;
    QByteArray signature;
    std::string certificateFingerprint;
    std::string certificatePem;
};

// The stored bytes of a compact commit of `key` whose proof was made or
// checked under `fingerprint`: the deflated text with a digest of it, the
// signature, the signer and the row's identity, so that a later read can
// tell these bytes from changed ones without checking the signature again.
QByteArray vouchedForm(const QByteArray &signedScan, const QByteArray &signature, const std::string &fingerprint,
                       const Key &key);
// Whether the stored bytes are such a form and still what it vouched for.
bool vouches(const QByteArray &signedScan, const QByteArray &signature, const std::string &fingerprint,
             const Key &key);

// Nothing when the commit carries no proof of the usual shape, or would not
// come back from the compact form exactly as it is.
std::optional<Compact> compact(const Json &commit);

// The compact form of a commit yet to be signed, made beside its signature:
// `scan` is the commit without its proof and `signedText` the text the proof
// will sign, {"type", "scan"}. The signer fills in the signature's bytes, and
// its proof must hold the three members in compact's order. Nothing when the
// commit would not come back from the compact form exactly as it is.
std::optional<Compact> compactBeforeSigning(const Json &scan, const std::string &signedText,
                                            const std::string &certificatePem);

// The commit as it was given to compact.
Json expand(const QByteArray &signedScan, const QByteArray &signature, const std::string &certificatePem);

} // namespace kr::stored_commit
