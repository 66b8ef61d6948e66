#pragma once
// Seals validated guest details for the backend and for this station, and opens
// the station's own captures again. The content key of a capture is wrapped
// twice: with the event's RSA key (only the backend opens that) and with a
// station key that never leaves secure storage, one per (base URL, capture scope).
//
// Every cryptographic or format failure is one CaptureCryptoException with one
// text; a station key that cannot be had is CaptureKeyUnavailable.

#include "core/async.h"
#include "core/crypto.h"
#include "core/guest_capture.h"
#include "platform/secure_storage.h"

#include <QCoroTask>

#include <cstdint>
#include <map>
#include <string>

class QDebug;

namespace kr {

inline constexpr char kCaptureKeyUnavailableMessage[] =
    "The guest capture security key is unavailable. Pending captures are retained.";
inline constexpr char kCaptureCryptoFailureMessage[] = "Guest capture authentication failed.";

// A freshly sealed or re-wrapped capture with its own copy of the content key.
// The holder calls wipe() once the record is stored or abandoned.
class CapturePrepared {
public:
    CapturePrepared(CaptureRecord record, crypto::SecureBuffer dataKey)
        : _record(std::move(record)), _dataKey(std::move(dataKey))
    {
    }

    const CaptureRecord &record() const { return _record; }
    QByteArrayView dataKey() const { return _dataKey.view(); }
    // Fills the key copy with zeros; the record stays as it is.
    void wipe() { _dataKey.zero(); }

    std::string toString() const { return "CapturePrepared(private)"; }

private:
    CaptureRecord _record;
    crypto::SecureBuffer _dataKey;
};

QDebug operator<<(QDebug debug, const CapturePrepared &prepared);

class CaptureCrypto {
public:
    // `keyScope` is the backend base URL exactly as the build gives it.
    CaptureCrypto(SecureStorage &storage, std::string keyScope);
    CaptureCrypto(const CaptureCrypto &) = delete;
    CaptureCrypto &operator=(const CaptureCrypto &) = delete;

    // The build setting KORIMBET_API_BASE_URL.
    static std::string buildKeyScope();

    QCoro::Task<CapturePrepared> sealContact(CaptureBackendKey backendKey, CaptureBinding binding,
                                             GuestCaptureContact contact, std::string captureScope);
    // A capture received from another station ({"capture_envelope", "capture_data_key"}),
    // checked to open for this scan and wrapped for this station.
    QCoro::Task<CapturePrepared> prepareFromSidecar(CaptureBinding binding, std::string captureScope, Json sidecar);
    // The 32-byte content key of a record this station wrapped.
    QCoro::Task<crypto::SecureBuffer> unwrapDataKey(CaptureBinding binding, CaptureRecord record,
                                                    std::string captureScope);
    QCoro::Task<GuestCaptureContact> decryptContact(CaptureBinding binding, CaptureRecord record,
                                                    std::string captureScope);
    // Needs no station key, so it does not wait.
    static GuestCaptureContact openEnvelope(const CaptureEnvelope &envelope, QByteArrayView dataKey,
                                            const CaptureBinding &binding);

    // The additional authenticated data of the station's wrap.
    QByteArray localKeyWrapAad(const std::string &captureScope, const CaptureEnvelope &envelope,
                               const CaptureBinding &binding) const;
    // Secure-storage key of the station key of a scope.
    std::string localKeyName(const std::string &captureScope) const;
    // Options of every station-key entry: default account, unlocked only, not synchronised.
    static SecureStorageOptions storageOptions();

    const std::string &keyScope() const { return _keyScope; }

private:
    struct PendingLoad {
        uint64_t id;
        SharedTask<void> task;
    };

    QCoro::Task<crypto::SecureBuffer> _localKey(std::string captureScope, bool create);
    QCoro::Task<CaptureLocalKeyWrap> _wrapLocally(CaptureBinding binding, crypto::SecureBuffer dataKey,
                                                  CaptureEnvelope envelope, std::string captureScope);

    SecureStorage &_storage;
    const std::string _keyScope;
    std::map<std::string, PendingLoad> _keyLoads;
    uint64_t _nextLoadId = 0;
    LivenessGuard _alive;
};

} // namespace kr
