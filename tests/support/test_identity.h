#pragma once
// LAN identities for tests, with any validity. RSA generation is slow, so the
// keys are made once per process and shared.

#include "core/crypto_rsa.h"
#include "lan/lan_identity.h"

#include <string>

namespace kr::test {

// One of a few fixed-per-run RSA-2048 keys (index 0, 1, 2, ...).
const crypto::RsaKey &testRsaKey(int index = 0);

// A certificate for `key` valid from notBefore to notAfter, made by the same
// functions the station uses; each call gets a fresh serial.
LanIdentity makeLanIdentity(Timestamp notBefore, Timestamp notAfter, const crypto::RsaKey &key = testRsaKey(),
                            std::string commonName = "Korimbet Raruze test");

// The storage value of an identity made from separate texts.
std::string identityStorageJson(const std::string &privateKeyPem, const std::string &certificatePem);

} // namespace kr::test
