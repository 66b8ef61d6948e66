// The macOS bundle's property lists as this build configured them: the
// Info.plist a bundle carries and the entitlements it is signed with.

#include "platform/package_info.h"

#include <QBuffer>
#include <QFile>
#include <QRegularExpression>
#include <QVariantMap>
#include <QXmlStreamReader>
#include <QtTest>

using namespace kr;

namespace {

// Parses two property lists named by build macros and checks their keys, value types and values.
// PropertyListReader descends through the XML by mutual recursion of value() and dictionary(), and
// the first failure, kept in its error text, stops the loops. The root may hold a partial result
// when the error is set, so readDictionary() looks at the error first and turns any failure into a
// warning and an empty map. initTestCase() fills the two maps once, and the tests on the bundle
// only read them.
struct PropertyList {
    QVariant root;
    QString error;
};

// A reader for the XML property-list elements the files use; anything else
// is an error, as is a key given twice.
class PropertyListReader {
public:
    // The device must already be open for reading and must outlive the reader, which does not own
    // it.
    explicit PropertyListReader(QIODevice *device) : _xml(device) {}

    PropertyList read()
    {
        PropertyList out;
        if (!_xml.readNextStartElement() || _xml.name() != QLatin1String("plist")
            || _xml.attributes().value(QLatin1String("version")) != QLatin1String("1.0")) {
            out.error = QStringLiteral("not a version 1.0 property list");
            return out;
        }
        if (!_xml.readNextStartElement()) {
            out.error = QStringLiteral("empty property list");
            return out;
        }
        out.root = value();
        // value() has consumed the root up to its end tag, so the next step should meet the
        // closing plist tag and return false; another start element is a second root.
        if (_error.isEmpty() && _xml.readNextStartElement())
            fail(QStringLiteral("more than one root value"));
        // readNextStartElement() returns false both at an end tag and on broken XML. For
        // "<dict><key>a</key><true/>" with nothing after it, dictionary() ends as if the dict were
        // closed, and only this test tells the difference.
        if (_error.isEmpty() && _xml.hasError())
            fail(_xml.errorString());
        out.error = _error;
        return out;
    }

private:
    void fail(QString message)
    {
        // Keeps the first message, since later ones may just follow from it.
        if (_error.isEmpty())
            _error = QStringLiteral("line %1: %2").arg(_xml.lineNumber()).arg(message);
    }

    // Reads the element the reader stands on, up to and including its end.
    QVariant value()
    {
        // Copied to a QString because name() is a view into the reader, and the boolean case still
        // needs the name after reading on.
        const QString element = _xml.name().toString();
        if (element == QLatin1String("dict"))
            return dictionary();
        if (element == QLatin1String("array")) {
            QVariantList items;
            while (_error.isEmpty() && _xml.readNextStartElement())
                items.append(value());
            return items;
        }
        if (element == QLatin1String("true") || element == QLatin1String("false")) {
            if (!_xml.readElementText().isEmpty())
                fail(QStringLiteral("a boolean with content"));
            return element == QLatin1String("true");
        }
        if (element == QLatin1String("string"))
            return _xml.readElementText();
        if (element == QLatin1String("integer")) {
            bool ok = false;
            // Text that is empty, not decimal or outside 64 bits clears ok, so it is refused and
            // not taken as 0.
            const qlonglong number = _xml.readElementText().toLongLong(&ok);
            if (!ok)
                fail(QStringLiteral("a malformed integer"));
            return number;
        }
        fail(QStringLiteral("unexpected element <%1>").arg(element));
        // Moves to the end of the unknown element, which keeps the rule that value() consumes the
        // whole element it was called on.
        _xml.skipCurrentElement();
        return {};
    }

    QVariant dictionary()
    {
        QVariantMap entries;
        while (_error.isEmpty() && _xml.readNextStartElement()) {
            if (_xml.name() != QLatin1String("key")) {
                fail(QStringLiteral("a value without its key"));
                break;
            }
            const QString key = _xml.readElementText();
            // Without this test the insert below would silently replace the first value. Reading
            // goes on to the end of this pair, but the recorded error refuses the whole list.
            if (entries.contains(key))
                fail(QStringLiteral("key %1 twice").arg(key));
            // For "<key>a</key></dict>" this call meets the end of the dict and returns false.
            // There is then no element for value() to read, so the loop is left here.
            if (!_xml.readNextStartElement()) {
                fail(QStringLiteral("key %1 without a value").arg(key));
                break;
            }
            entries.insert(key, value());
        }
        return entries;
    }

    QXmlStreamReader _xml;
    QString _error;
};

// Returns an empty map for a file that cannot be opened, a malformed list or a root of another
// type, each with its own warning. A valid but empty dictionary gives the same result without one.
QVariantMap readDictionary(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning("cannot open %s", qPrintable(path));
        return {};
    }
    const PropertyList list = PropertyListReader(&file).read();
    if (!list.error.isEmpty()) {
        qWarning("%s: %s", qPrintable(path), qPrintable(list.error));
        return {};
    }
    if (list.root.typeId() != QMetaType::QVariantMap) {
        qWarning("%s: the root is no dictionary", qPrintable(path));
        return {};
    }
    return list.root.toMap();
}

} // namespace

class BundlePropertyListsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        _info = readDictionary(QStringLiteral(KR_INFO_PLIST));
        // A failure here makes Qt Test skip the other tests, so they can count on both maps being
        // filled.
        QVERIFY(!_info.isEmpty());
        _entitlements = readDictionary(QStringLiteral(KR_ENTITLEMENTS));
        QVERIFY(!_entitlements.isEmpty());
    }

    void readerRefusesMalformedLists_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("key twice") << QByteArray(
            "<plist version=\"1.0\"><dict><key>a</key><true/><key>a</key><false/></dict></plist>");
        QTest::newRow("value without key") << QByteArray("<plist version=\"1.0\"><dict><true/></dict></plist>");
        QTest::newRow("key without value") << QByteArray("<plist version=\"1.0\"><dict><key>a</key></dict></plist>");
        QTest::newRow("unknown element") << QByteArray(
            "<plist version=\"1.0\"><dict><key>a</key><yes/></dict></plist>");
        QTest::newRow("not closed") << QByteArray("<plist version=\"1.0\"><dict><key>a</key><true/>");
        // Refused before any value is read, because the outermost element is not plist.
        QTest::newRow("no plist") << QByteArray("<dict><key>a</key><true/></dict>");
    }

    void readerRefusesMalformedLists()
    {
        QFETCH(QByteArray, text);
        QBuffer buffer(&text);
        QVERIFY(buffer.open(QIODevice::ReadOnly));
        QVERIFY(!PropertyListReader(&buffer).read().error.isEmpty());
    }

    void infoCarriesTheBundleKeys_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("expected");
        QTest::newRow("name") << "CFBundleName" << QVariant(QStringLiteral("Korimbet Raruze"));
        QTest::newRow("display name") << "CFBundleDisplayName" << QVariant(QStringLiteral("Korimbet Raruze"));
        // The bundle starts the program this build links.
        QTest::newRow("executable") << "CFBundleExecutable" << QVariant(QStringLiteral(KR_PROGRAM_NAME));
        QTest::newRow("package type") << "CFBundlePackageType" << QVariant(QStringLiteral("APPL"));
        QTest::newRow("dictionary version") << "CFBundleInfoDictionaryVersion" << QVariant(QStringLiteral("6.0"));
        QTest::newRow("principal class") << "NSPrincipalClass" << QVariant(QStringLiteral("NSApplication"));
        QTest::newRow("build") << "CFBundleVersion" << QVariant(QStringLiteral("100004"));
        QTest::newRow("minimum system") << "LSMinimumSystemVersion" << QVariant(QStringLiteral("10.15"));
        QTest::newRow("high resolution") << "NSHighResolutionCapable" << QVariant(true);
    }

    void infoCarriesTheBundleKeys()
    {
        QFETCH(QString, key);
        QFETCH(QVariant, expected);
        QVERIFY2(_info.contains(key), qPrintable(key));
        // The type is compared on its own, so <integer>100004</integer> does not pass for the
        // string "100004".
        QCOMPARE(_info.value(key).typeId(), expected.typeId());
        QCOMPARE(_info.value(key), expected);
    }

    void infoVersionsAreTheOnesTheStationShows()
    {
        const BuildPackageInfo package;
        QCOMPARE(_info.value("CFBundleShortVersionString").toString(), QString::fromStdString(package.version()));
        QCOMPARE(_info.value("CFBundleVersion").toString(), QString::fromStdString(package.buildNumber()));
        // Takes exactly three numeric parts: "1.2.3" passes, "1.2" and "1.2.3-beta" do not.
        QVERIFY(QRegularExpression(QStringLiteral("^\\d+\\.\\d+\\.\\d+$"))
                    .match(_info.value("CFBundleShortVersionString").toString())
                    .hasMatch());
    }

    void infoIsFullyConfigured()
    {
        // Needs at least two parts joined by a dot, made of letters, digits and hyphens: "a.b-c"
        // passes, "a" and "a.b_c" do not.
        QVERIFY(QRegularExpression(QStringLiteral("^[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)+$"))
                    .match(_info.value("CFBundleIdentifier").toString())
                    .hasMatch());
        // macOS ends a program at its first camera or local-network use when
        // the bundle gives no reason to show the user.
        for (const char *key : {"NSCameraUsageDescription", "NSLocalNetworkUsageDescription"}) {
            // A missing key gives an invalid QVariant, so this comparison also catches its
            // absence.
            QCOMPARE(_info.value(key).typeId(), QMetaType::QString);
            QVERIFY2(_info.value(key).toString().trimmed().size() > 20, key);
        }
        for (auto it = _info.cbegin(); it != _info.cend(); ++it) {
            // Looks for placeholders such as @NAME@ or ${NAME} that were not filled in. Any "@"
            // fails, even in ordinary text, while a nested list or dictionary converts to an empty
            // string and is not searched.
            const QString text = it.value().toString();
            QVERIFY2(!text.contains('@') && !text.contains(QLatin1String("${")), qPrintable(it.key()));
        }
    }

    void entitlementsAreExactlyTheSandboxFour()
    {
        // Kept in alphabetical order, because keys() returns the map's keys sorted and the
        // comparison is by position. One entitlement more or less fails it.
        const QStringList expected{
            QStringLiteral("com.apple.security.app-sandbox"),
            QStringLiteral("com.apple.security.device.camera"),
            QStringLiteral("com.apple.security.network.client"),
            QStringLiteral("com.apple.security.network.server"),
        };
        QCOMPARE(_entitlements.keys(), expected);
        for (const QString &key : expected) {
            QCOMPARE(_entitlements.value(key).typeId(), QMetaType::Bool);
            // A key that is present with <false/> passes the comparison of names and types and is
            // caught only here.
            QVERIFY2(_entitlements.value(key).toBool(), qPrintable(key));
        }
    }

private:
    QVariantMap _info;
    QVariantMap _entitlements;
};

// These tests read files and buffers only, so a core application without a GUI is enough.
QTEST_GUILESS_MAIN(BundlePropertyListsTest)
#include "tst_bundle_property_lists.moc"
