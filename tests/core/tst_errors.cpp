/*
 * Checks how the error types of the core library present themselves to reporting code. A table of
 * throwing functions feeds one test that catches whatever is thrown, keeps it as an exception
 * pointer and asks the library for its name, then rethrows it to compare with what the error
 * object says about itself. The other tests cover catching by base type, the answers for a null
 * exception pointer, and the details that request and database errors carry.
 */
#include "core/errors.h"

#include <QTest>

#include <functional>
#include <new>

using Thrower = std::function<void()>;
// Qt Test keeps table cells as meta-type values, so the function type has to be registered before
// it can be a column.
Q_DECLARE_METATYPE(Thrower)

class ErrorsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The type names travel into reports and must not change with the code.
    void typeNames_data()
    {
        QTest::addColumn<Thrower>("thrower");
        QTest::addColumn<QString>("typeName");
        // The label doubles as the expected type name. The parameter type also turns each lambda
        // into a Thrower, which the rows written without this helper must do by hand.
        auto row = [](const char *name, Thrower thrower) { QTest::newRow(name) << thrower << QString(name); };
        row("StateError", [] { throw kr::StateError("x"); });
        row("FormatError", [] { throw kr::FormatError("x"); });
        row("TypeError", [] { throw kr::TypeError("x"); });
        row("ArgumentError", [] { throw kr::ArgumentError("x"); });
        row("CancelledError", [] { throw kr::CancelledError("x"); });
        row("CaptureKeyUnavailable", [] { throw kr::CaptureKeyUnavailable("x"); });
        row("CaptureCryptoException", [] { throw kr::CaptureCryptoException("x"); });
        row("GuestCaptureValidationException", [] { throw kr::GuestCaptureValidationException("x"); });
        row("LanIdentityUnavailable", [] { throw kr::LanIdentityUnavailable("x"); });
        row("ScannerTokenRecoveryRequired", [] { throw kr::ScannerTokenRecoveryRequired("x"); });
        row("SavedPeerSessionRequiresPairing", [] { throw kr::SavedPeerSessionRequiresPairing("x"); });
        row("AdmissionTimeBackendUnavailable", [] { throw kr::AdmissionTimeBackendUnavailable("x"); });
        row("PlatformError", [] { throw kr::PlatformError("-25300", "x"); });
        row("RequestError",
            [] { throw kr::RequestError(kr::RequestFailureKind::badResponse, "GET", "/v1/x", 500, "{}", "x"); });
        row("DatabaseError", [] { throw kr::DatabaseError("x", 2067); });
        // From here on the label differs from the expected name: foreign exceptions map to general
        // names.
        QTest::newRow("std exception") << Thrower([] { throw std::runtime_error("x"); }) << "Exception";
        QTest::newRow("out of memory") << Thrower([] { throw std::bad_alloc(); }) << "OutOfMemoryError";
        QTest::newRow("not an exception") << Thrower([] { throw 42; }) << "UnknownError";
    }
    void typeNames()
    {
        QFETCH(Thrower, thrower);
        QFETCH(QString, typeName);
        // Declared outside the try block because the exception must outlive its handler; the
        // pointer keeps it alive.
        std::exception_ptr error;
        try {
            thrower();
        } catch (...) {
            error = std::current_exception();
        }
        // A null pointer here means the thrower returned without throwing.
        QVERIFY(error);
        QCOMPARE(QString::fromStdString(kr::errorTypeName(error)), typeName);
        // Rethrowing sorts the rows: library errors are checked further, while the standard
        // exceptions and the thrown int end in the empty handler.
        try {
            std::rethrow_exception(error);
        } catch (const kr::Error &own) {
            QCOMPARE(QString::fromLatin1(own.typeName()), typeName);
            QCOMPARE(QString::fromStdString(kr::errorMessage(error)), "x");
        } catch (...) {
        }
    }

    void hierarchy()
    {
        // A cancel is a state error to code that catches those.
        try {
            throw kr::CancelledError("Signed out.");
        } catch (const kr::StateError &error) {
            // The catch is by reference, so the object stays a CancelledError and reports its own
            // name, not that of the base.
            QCOMPARE(error.typeName(), "CancelledError");
            QCOMPARE(error.message(), "Signed out.");
        }
        QCOMPARE(kr::errorMessage(std::exception_ptr()), "Unknown error");
        QCOMPARE(kr::errorTypeName(std::exception_ptr()), "UnknownError");
    }

    void requestAndDatabaseDetails()
    {
        const kr::RequestError answered(kr::RequestFailureKind::badResponse, "POST", "/offline-check-in/sync", 409,
                                        "{\"error\":\"conflict\"}", "Conflict");
        QVERIFY(answered.hasResponse());
        QCOMPARE(answered.status(), 409);
        QVERIFY(!answered.isCancelled());
        // With no status there is no response. The last argument names the transport's own error
        // type, read back below.
        const kr::RequestError silent(kr::RequestFailureKind::cancel, "GET", "/v1/scanner/events", std::nullopt, "",
                                      "Cancelled", "CancelledError");
        QVERIFY(!silent.hasResponse());
        QVERIFY(silent.isCancelled());
        QCOMPARE(silent.transportErrorType(), "CancelledError");

        QCOMPARE(kr::requestFailureKindName(kr::RequestFailureKind::connectionTimeout), "connectionTimeout");
        QCOMPARE(kr::requestFailureKindName(kr::RequestFailureKind::connectionError), "connectionError");

        // SQLITE_CONSTRAINT_UNIQUE is 2067; its primary code is SQLITE_CONSTRAINT (19).
        const kr::DatabaseError constraint("UNIQUE constraint failed", 2067);
        QCOMPARE(constraint.extendedResultCode(), 2067);
        // The primary code is the low byte of the extended one: 2067 - 8 * 256 = 19.
        QCOMPARE(constraint.primaryResultCode(), 19);
        QVERIFY(!kr::DatabaseError("closed").primaryResultCode());
    }
};

QTEST_GUILESS_MAIN(ErrorsTest)
#include "tst_errors.moc"
