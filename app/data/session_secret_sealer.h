#pragma once
// The LAN session secret at rest: sealed with AES-256-GCM under a station key
// that never leaves secure storage, bound to its session id. A sealed value
// carries a versioned prefix; any other stored text is a plain secret written
// by an earlier version and is read as it stands.

#include "core/async.h"
#include "core/crypto.h"
#include "platform/secure_storage.h"

#include <QCoroTask>

#include <optional>
#include <string>
#include <string_view>

namespace kr {

class SessionSecretSealer {
public:
    static constexpr char kSealedPrefix[] = "kr-sealed-v1:";
    static constexpr char kKeyName[] = "korimbet_raruda_session_secret_key_v1";

    explicit SessionSecretSealer(SecureStorage &storage);
    SessionSecretSealer(const SessionSecretSealer &) = delete;
    SessionSecretSealer &operator=(const SessionSecretSealer &) = delete;

    static bool isSealed(std::string_view stored);
    // Default account, only while unlocked, never synchronised.
    static SecureStorageOptions storageOptions();

    // The station key. With `create`, a missing (or unusable) key is made and
    // stored first; without, none when there is no usable key. A failing
    // secure storage is the storage's error. Loads run one at a time, so two
    // first uses cannot make two keys.
    QCoro::Task<std::optional<crypto::SecureBuffer>> stationKey(bool create);

    // Seals under the station key, creating it on first use.
    QCoro::Task<std::string> seal(std::string sessionUuid, std::string secret);

    static std::string sealWith(QByteArrayView key, std::string_view sessionUuid, std::string_view secret);
    // None when the value does not open under the key (another key, another
    // session, altered or malformed).
    static std::optional<std::string> openWith(QByteArrayView key, std::string_view sessionUuid,
                                               std::string_view sealed);

private:
    SecureStorage &_storage;
    AsyncMutex _keyLock;
    LivenessGuard _alive;
};

} // namespace kr
