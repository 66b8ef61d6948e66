/*
 * Pins how a scanner label is checked, brought to its normal form and measured. Each test slot
 * takes its rows from the function of the same name ending in _data, which Qt Test runs first. The
 * rows hold UTF-16 QString values; the test bodies convert them to UTF-8 std::string for the call
 * and compare results as QString or as a count. The validation rows set their length limits in
 * grapheme clusters, and the cluster rows pin that unit on its own.
 */
#include "core/participant_label.h"
#include "core/text.h"

#include <QTest>

using namespace kr;

class TestParticipantLabel : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void validation_data();
    void validation();
    void normalForm_data();
    void normalForm();
    void clusters_data();
    void clusters();
};

namespace {
const QString grin = QString::fromUtf8("\U0001F600");
// Two regional indicators form one flag. Each takes a surrogate pair, so the string is four UTF-16
// units long and left(2) cuts out exactly one indicator.
const QString nigeria = QString::fromUtf8("\U0001F1F3\U0001F1EC");
const QString germany = QString::fromUtf8("\U0001F1E9\U0001F1EA");
// Three emoji held together by U+200D: five code points and eight UTF-16 units, yet one cluster.
const QString family = QString::fromUtf8("\U0001F468\u200D\U0001F469\u200D\U0001F467");
const QString rainbowFlag = QString::fromUtf8("\U0001F3F3\uFE0F\u200D\U0001F308");
const QString thumbsUpMediumSkin = QString::fromUtf8("\U0001F44D\U0001F3FD");
} // namespace

void TestParticipantLabel::validation_data()
{
    QTest::addColumn<QString>("raw");
    QTest::addColumn<QString>("expected"); // empty: acceptable

    // The messages are compared in full, so a change of wording in the validator has to be made
    // here too.
    const QString control = "Scanner name cannot contain control characters.";
    const QString empty = "Enter a scanner name.";
    const QString tooShort = "Scanner name must be at least 2 characters.";
    const QString tooLong = "Scanner name must be 50 characters or fewer.";

    QTest::newRow("two words") << "Front Door" << "";
    QTest::newRow("tab between words") << "Front\tDoor" << control;
    QTest::newRow("line feed") << "Front\nDoor" << control;
    QTest::newRow("code point 127") << QString("Door") + QChar(127) << control;
    QTest::newRow("code point 159") << QString("Door") + QChar(159) << control;
    // 160 lies just past the rejected controls and is read as a blank, which leaves "Front Door".
    QTest::newRow("code point 160 is white space") << QString("Front") + QChar(160) + "Door" << "";
    // Nothing remains once blanks are trimmed, so this gets the message for an empty name, not the
    // one for a short name.
    QTest::newRow("three spaces") << "   " << empty;
    QTest::newRow("ideographic and no-break spaces only") << QString(QChar(0x3000)) + QChar(0x00A0) + QChar(0xFEFF) << empty;
    QTest::newRow("single letter") << "A" << tooShort;
    QTest::newRow("letter with combining accent") << QString("e") + QChar(0x0301) << tooShort;
    QTest::newRow("flag is one character") << QString::fromUtf8("\U0001F1F3\U0001F1EC") << tooShort;
    QTest::newRow("family emoji is one character") << QString::fromUtf8("\U0001F468\u200D\U0001F469\u200D\U0001F467") << tooShort;
    // \U takes exactly eight hex digits, so the final A is a letter of its own and the name has
    // two graphemes.
    QTest::newRow("family emoji and a letter") << QString::fromUtf8("\U0001F468\u200D\U0001F469\u200D\U0001F467A") << "";
    QTest::newRow("single letter padded") << "  A  " << tooShort;
    QTest::newRow("two letters") << "AB" << "";
    QTest::newRow("50 letters") << QString(50, 'x') << "";
    QTest::newRow("51 letters") << QString(51, 'x') << tooLong;
    QTest::newRow("50 accented graphemes") << QString("e\u0301").repeated(50) << "";
    QTest::newRow("51 accented graphemes") << QString("e\u0301").repeated(51) << tooLong;
    // The 62 raw characters shrink to "a b", which shows that the limit applies to the normalised
    // name.
    QTest::newRow("spaces collapse before counting") << "a" + QString(60, ' ') + "b" << "";
    // 1 + 1 + 48 = 50 graphemes, just within the limit, although the string has 2 + 4 + 48 = 54
    // UTF-16 units.
    QTest::newRow("emoji, flag and 48 letters") << grin + nigeria + QString(48, 'x') << "";
    QTest::newRow("emoji, flag and 49 letters") << grin + nigeria + QString(49, 'x') << tooLong;
    QTest::newRow("emoji and 49 flags") << grin + nigeria.repeated(49) << "";
    QTest::newRow("51 family emoji") << family.repeated(51) << tooLong;
}

void TestParticipantLabel::validation()
{
    QFETCH(QString, raw);
    QFETCH(QString, expected);
    // An acceptable name gives no message, which value_or turns into the empty text used in the
    // table.
    const auto message = validateParticipantLabel(raw.toStdString());
    QCOMPARE(QString::fromStdString(message.value_or("")), expected);
}

void TestParticipantLabel::normalForm_data()
{
    QTest::addColumn<QString>("raw");
    QTest::addColumn<QString>("expected");

    QTest::newRow("blanks around and between") << "  Front   Door  " << "Front Door";
    QTest::newRow("no-break space") << QString("Front") + QChar(160) + "Door" << "Front Door";
    // Each inner run of mixed blanks becomes one plain space; the leading tab and the closing CR
    // LF disappear.
    QTest::newRow("mixed white space")
        << QString("\tA") + QChar(0x2028) + QChar(0x2003) + "B" + QChar(0x202F) + QChar(0x205F) + "C\r\n"
        << "A B C";
    QTest::newRow("byte order mark is white space") << QString(QChar(0xFEFF)) + "Gate" << "Gate";
    QTest::newRow("next line is not white space") << QString("A") + QChar(0x85) + "B" << QString("A") + QChar(0x85) + "B";
    QTest::newRow("zero width space is not white space")
        << QString("A") + QChar(0x200B) + "B" << QString("A") + QChar(0x200B) + "B";
}

void TestParticipantLabel::normalForm()
{
    QFETCH(QString, raw);
    QFETCH(QString, expected);
    QCOMPARE(QString::fromStdString(normalizeParticipantLabel(raw.toStdString())), expected);
}

// Extended grapheme clusters, counted on their own.
void TestParticipantLabel::clusters_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("count");

    QTest::newRow("empty") << "" << 0;
    QTest::newRow("letters") << "Gate" << 4;
    QTest::newRow("CR LF is one") << "a\r\nb" << 3;
    QTest::newRow("combining accents stay with their letter") << QString("e\u0301\u0302x") << 2;
    QTest::newRow("Hangul syllable from jamo") << QString::fromUtf8("\u1100\u1161\u11A8") << 1;
    QTest::newRow("emoji") << grin << 1;
    QTest::newRow("emoji then flag") << grin + nigeria << 2;
    QTest::newRow("letter then flag") << "a" + nigeria << 2;
    // Indicators pair up from the start of their run, so six in a row make three flags.
    QTest::newRow("flags in sequence") << nigeria + germany + nigeria << 3;
    QTest::newRow("emoji then flags in sequence") << grin + nigeria + germany << 3;
    // Three indicators: the first two pair up and the last one counts alone.
    QTest::newRow("odd regional indicator after a flag") << nigeria + nigeria.left(2) << 2;
    QTest::newRow("ZWJ family") << family << 1;
    QTest::newRow("ZWJ families in sequence") << family + family << 2;
    QTest::newRow("ZWJ rainbow flag") << rainbowFlag << 1;
    QTest::newRow("rainbow flag then flag") << rainbowFlag + nigeria << 2;
    QTest::newRow("skin tone modifier") << thumbsUpMediumSkin << 1;
    // Six emoji or flags plus the letters o and k make 8.
    QTest::newRow("mixed") << grin + family + nigeria + thumbsUpMediumSkin + rainbowFlag + germany + "ok" << 8;
}

void TestParticipantLabel::clusters()
{
    QFETCH(QString, text);
    QFETCH(int, count);
    QCOMPARE(text::graphemeCount(text.toStdString()), count);
}

// Runs on a core application without a GUI, so no display is needed.
QTEST_GUILESS_MAIN(TestParticipantLabel)
#include "tst_participant_label.moc"
