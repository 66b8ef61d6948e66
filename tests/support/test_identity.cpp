/*
 * Keeps generated RSA keys in a process-wide map and wraps one of them, with a newly self-signed
 * certificate, into a LanIdentity by way of PEM text.
 */
#include "support/test_identity.h"

#include "core/crypto.h"
#include "core/json.h"

#include <map>
#include <mutex>

namespace kr::test {

const crypto::RsaKey &testRsaKey(int index)
{
    // Keys are generated under the lock, so two threads asking for the same new index get one key.
    // Map nodes do not move, so a returned reference stays valid when later calls add other
    // indexes.
    static std::mutex mutex;
    static std::map<int, crypto::RsaKey> keys;
    std::lock_guard lock(mutex);
    auto it = keys.find(index);
    if (it == keys.end())
        it = keys.emplace(index, crypto::RsaKey::generate(2048)).first;
    return it->second;
}

LanIdentity makeLanIdentity(Timestamp notBefore, Timestamp notAfter, const crypto::RsaKey &key, std::string commonName)
{
    crypto::SelfSignedCertificateFields fields;
    fields.commonName = std::move(commonName);
    fields.serialNumber = crypto::randomBytes(12);
    fields.notBefore = notBefore;
    fields.notAfter = notAfter;
    const auto certificate = crypto::createSelfSignedCertificate(key, fields);
    return LanIdentity::fromPem(key.toPrivateKeyPem(), certificate.toPem());
}

std::string identityStorageJson(const std::string &privateKeyPem, const std::string &certificatePem)
{
    Json value = Json::object();
    value["private_key"] = privateKeyPem;
    value["certificate"] = certificatePem;
    return json::dump(value);
}

} // namespace kr::test
