#pragma once
// The compact form in which the commit log keeps a signed commit whose proof
// this station made or checked: the signed text deflated against a
// dictionary of its usual keys, the signature's bytes, and the certificate
// once per signer (in commit_certificates). The outer map of such a commit
// is the signed scan itself, so nothing else needs keeping; the form is only
// taken when the commit comes back from it byte for byte.

#include "core/json.h"

#include <QByteArray>

#include <optional>
#include <string>

namespace kr::stored_commit {

struct Compact {
    QByteArray signedScan; // the deflated signed text
    QByteArray signature;
    std::string certificatePem;
    std::optional<int64_t> masterSeq; // of the signed scan, for the log's state
};

// Nothing when the commit carries no proof of the usual shape, or would not
// come back from the compact form exactly as it is.
std::optional<Compact> compact(const Json &commit);

// The commit as it was given to compact.
Json expand(const QByteArray &signedScan, const QByteArray &signature, const std::string &certificatePem);

} // namespace kr::stored_commit
