#pragma once
// The one error hierarchy. Every failure that crosses an await is one of these;
// typeName() is stable and travels into crash reports.

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace kr {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string &message) : std::runtime_error(message) {}
    virtual const char *typeName() const noexcept { return "Error"; }
    std::string message() const { return what(); }
};

#define KR_DECLARE_ERROR(Name, Base)                                        \
    class Name : public Base {                                              \
    public:                                                                 \
        using Base::Base;                                                   \
        const char *typeName() const noexcept override { return #Name; }    \
    };

// A call made when the object's state does not allow it (includes stale scopes).
KR_DECLARE_ERROR(StateError, Error)
// Text or bytes that do not have the expected form (a bad date, bad base64).
KR_DECLARE_ERROR(FormatError, Error)
// A value of the wrong kind (a number where text was expected).
KR_DECLARE_ERROR(TypeError, Error)
// A caller passed an argument outside what the operation accepts.
KR_DECLARE_ERROR(ArgumentError, Error)
// Work stopped through its cancel token; the message is the token's reason.
KR_DECLARE_ERROR(CancelledError, StateError)
// A wait that ran out of time.
KR_DECLARE_ERROR(TimeoutError, Error)
// A socket that could not connect, bind or went away.
KR_DECLARE_ERROR(SocketError, Error)
// A TLS handshake that failed, including a peer certificate that was refused.
KR_DECLARE_ERROR(TlsHandshakeError, Error)
// Two stations whose clocks differ by more than a session bears.
KR_DECLARE_ERROR(ClockSkewError, FormatError)

// A WebSocket upgrade the server answered with something other than 101; the
// HTTP status when the answer had one.
class WebSocketUpgradeError : public Error {
public:
    WebSocketUpgradeError(const std::string &message, std::optional<int> status)
        : Error(message), _status(status)
    {
    }
    const char *typeName() const noexcept override { return "WebSocketUpgradeError"; }
    std::optional<int> status() const { return _status; }

private:
    std::optional<int> _status;
};

// The system's named failures.
KR_DECLARE_ERROR(CaptureKeyUnavailable, Error)
KR_DECLARE_ERROR(CaptureCryptoException, Error)
KR_DECLARE_ERROR(GuestCaptureValidationException, Error)
KR_DECLARE_ERROR(LanIdentityUnavailable, Error)
KR_DECLARE_ERROR(ScannerTokenRecoveryRequired, Error)
KR_DECLARE_ERROR(SavedPeerSessionRequiresPairing, Error)
KR_DECLARE_ERROR(AdmissionTimeBackendUnavailable, Error)

// A failure reported by a platform service (secure storage, camera, ...):
// a code text and optional details, as the platform gives them.
class PlatformError : public Error {
public:
    PlatformError(std::string code, const std::string &message, std::string details = {})
        : Error(message), _code(std::move(code)), _details(std::move(details))
    {
    }
    const char *typeName() const noexcept override { return "PlatformError"; }
    const std::string &code() const { return _code; }
    const std::string &details() const { return _details; }

private:
    std::string _code;
    std::string _details;
};

// The HTTP client's failure kinds (the names go into reports as "vexo_type").
enum class RequestFailureKind {
    connectionTimeout,
    sendTimeout,
    receiveTimeout,
    badCertificate,
    badResponse,
    cancel,
    connectionError,
    unknown,
};
const char *requestFailureKindName(RequestFailureKind kind) noexcept;

// A failed backend request. A response was received when status is set.
class RequestError : public Error {
public:
    RequestError(RequestFailureKind kind, std::string method, std::string path,
                 std::optional<int> status, std::string body, const std::string &message,
                 std::string transportErrorType = {})
        : Error(message), _kind(kind), _method(std::move(method)), _path(std::move(path)),
          _status(status), _body(std::move(body)), _transportErrorType(std::move(transportErrorType))
    {
    }
    const char *typeName() const noexcept override { return "RequestError"; }

    RequestFailureKind kind() const { return _kind; }
    const std::string &method() const { return _method; }
    const std::string &path() const { return _path; }
    std::optional<int> status() const { return _status; }
    bool hasResponse() const { return _status.has_value(); }
    const std::string &body() const { return _body; }
    // Type name of the underlying transport failure, empty when there is none.
    const std::string &transportErrorType() const { return _transportErrorType; }
    bool isCancelled() const { return _kind == RequestFailureKind::cancel; }

    // The failure that stopped the request before it was sent (a failed token
    // recovery, for one); null when there is none.
    std::exception_ptr cause() const { return _cause; }
    void setCause(std::exception_ptr cause) { _cause = std::move(cause); }
    // Whether the cause is an E.
    template<typename E>
    bool isCausedBy() const
    {
        if (!_cause)
            return false;
        try {
            std::rethrow_exception(_cause);
        } catch (const E &) {
            return true;
        } catch (...) {
            return false;
        }
    }

private:
    RequestFailureKind _kind;
    std::string _method;
    std::string _path;
    std::optional<int> _status;
    std::string _body;
    std::string _transportErrorType;
    std::exception_ptr _cause;
};

// A failed SQLite call; the extended result code is kept when known.
class DatabaseError : public Error {
public:
    explicit DatabaseError(const std::string &message, std::optional<int> extendedCode = {})
        : Error(message), _extendedCode(extendedCode)
    {
    }
    const char *typeName() const noexcept override { return "DatabaseError"; }
    std::optional<int> extendedResultCode() const { return _extendedCode; }
    std::optional<int> primaryResultCode() const
    {
        if (!_extendedCode)
            return std::nullopt;
        return *_extendedCode & 0xff;
    }

private:
    std::optional<int> _extendedCode;
};

// Another running process of the station holds its data directory.
KR_DECLARE_ERROR(StoreInUseError, DatabaseError)

// Type name of any caught failure, for reports.
std::string errorTypeName(const std::exception &error);
std::string errorTypeName(std::exception_ptr error);
// Message of any caught failure.
std::string errorMessage(std::exception_ptr error);

} // namespace kr
