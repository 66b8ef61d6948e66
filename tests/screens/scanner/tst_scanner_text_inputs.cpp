// The External tab's two text fields: the keyboard-scanner field, which
// submits on Enter only and keeps the focus, and the manual field, which
// checks typed ticket codes before it sends them.

#include "screens/scanner/keyboard_scanner_input.h"
#include "screens/scanner/manual_input_field.h"
#include "support/fake_clock.h"
#include "support/submission_recorder.h"

#include <QSignalSpy>
#include <QtTest>

#include <chrono>

using namespace kr;
using namespace std::chrono_literals;

using test::SubmittedScan;

class TestScannerTextInputs : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void keyboardScannerSubmitsOnEnterOnly()
    {
        test::FakeClock clock;
        test::SubmissionRecorder page;
        page.holdSubmissions();
        KeyboardScannerInput field(page.callback());
        QSignalSpy focusRequests(&field, &KeyboardScannerInput::focusRequested);

        // Typed, however slowly or quickly, without Enter: nothing.
        field.setText(QStringLiteral("31K7"));
        clock.advance(2s);
        field.setText(QStringLiteral("31K7M9QRST2V"));
        clock.advance(10s);
        QVERIFY(page.submitted().empty());

        // Enter: one submission of the trimmed text, the field empty at once.
        field.setText(QStringLiteral("  31K7M9QRST2V\t"));
        field.submit();
        QCOMPARE(page.submitted(), (std::vector<SubmittedScan>{{"31K7M9QRST2V", ScanSource::externalInput}}));
        QVERIFY(field.text().isEmpty());
        // The focus comes back when the submission has ended.
        QCOMPARE(focusRequests.count(), 0);
        page.endSubmissions();
        clock.advance(0ms);
        QCOMPARE(focusRequests.count(), 1);
        QVERIFY(field.focused());

        // Enter on blanks only empties the field.
        field.setText(QStringLiteral("   "));
        field.submit();
        QVERIFY(field.text().isEmpty());
        QCOMPARE(page.submitted().size(), size_t(1));
    }

    // On the Camera tab the field gives up the focus and does not take it
    // back when a submission ends there.
    void keyboardScannerKeepsTheFocusOnlyOnItsTab()
    {
        test::SubmissionRecorder page;
        page.holdSubmissions();
        KeyboardScannerInput field(page.callback());
        QSignalSpy focusRequests(&field, &KeyboardScannerInput::focusRequested);
        QSignalSpy focusReleases(&field, &KeyboardScannerInput::focusReleased);
        field.setFocused(true);
        // Not checked as a ticket code: the scan engine judges it.
        field.setText(QStringLiteral("31K7M9QRST2V*"));
        field.submit();
        QCOMPARE(page.submitted(), (std::vector<SubmittedScan>{{"31K7M9QRST2V*", ScanSource::externalInput}}));
        field.setActive(false);
        QCOMPARE(focusReleases.count(), 1);
        QVERIFY(!field.focused());
        page.endSubmissions();
        QCoreApplication::processEvents();
        QCOMPARE(focusRequests.count(), 0);
        field.requestFocus();
        QCOMPARE(focusRequests.count(), 0);

        field.setActive(true);
        QCOMPARE(focusRequests.count(), 1);
        QVERIFY(field.focused());
    }

    void manualEntryChecksTicketCodes_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("rejection");
        QTest::newRow("wrong check symbol") << QStringLiteral("31K7M9QRST2V*")
                                            << QStringLiteral("Check code failed — re-enter the code.");
        QTest::newRow("newer format") << QStringLiteral("32K7-M9QR-ST2V")
                                      << QStringLiteral("Newer ticket format — update Korimbet Raruze to scan it.");
        QTest::newRow("valid code as typed") << QStringLiteral(" 31k7-m9qr-st2v ") << QString();
        QTest::newRow("valid code with check symbol") << QStringLiteral("2100000000640") << QString();
        QTest::newRow("not a ticket code") << QStringLiteral("https://example.org/t/1") << QString();
    }
    void manualEntryChecksTicketCodes()
    {
        QFETCH(QString, typed);
        QFETCH(QString, rejection);
        test::SubmissionRecorder page;
        int rejections = 0;
        ManualInputField field(page.callback(), [&] { ++rejections; });
        field.setText(typed);
        field.submit();
        if (rejection.isEmpty()) {
            QCOMPARE(page.submitted(),
                     (std::vector<SubmittedScan>{{typed.toStdString(), ScanSource::manualInput}}));
            QVERIFY(field.text().isEmpty());
            QVERIFY(field.rejection().isEmpty());
            QCOMPARE(rejections, 0);
            return;
        }
        // Refused in the field: the text stays for correction, nothing is sent.
        QCOMPARE(field.rejection(), rejection);
        QCOMPARE(field.text(), typed);
        QCOMPARE(rejections, 1);
        QVERIFY(page.submitted().empty());
        // Typing one character removes the message.
        QSignalSpy rejectionChanges(&field, &ManualInputField::rejectionChanged);
        field.setText(typed.chopped(1));
        QVERIFY(field.rejection().isEmpty());
        QCOMPARE(rejectionChanges.count(), 1);
    }
};

QTEST_MAIN(TestScannerTextInputs)
#include "tst_scanner_text_inputs.moc"
