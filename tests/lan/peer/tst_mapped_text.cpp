// A frame's text copied out as UTF-8 to memory of its own: the bytes the
// string's own conversion gives, whatever the text holds.

#include "lan/peer/mapped_text.h"

#include <QTest>

using namespace kr;

class TestMappedText : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void holdsTheTextsUtf8_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("utf8"); // none: the string's own conversion
        QTest::newRow("empty") << QString() << QByteArray();
        QTest::newRow("plain") << QStringLiteral(R"({"kind":"manifest","data":{}})") << QByteArray();
        QTest::newRow("beyond ASCII") << QStringLiteral("Zoë O’Brien — row 4 · gate B …") << QByteArray();
        QTest::newRow("beyond the basic plane") << QStringLiteral("guest \U0001F39F ticket") << QByteArray();
        // Longer than a page of the list, across many pages of memory.
        QTest::newRow("a page's length") << QStringLiteral("Ünïcødé ’ ticket ").repeated(40000) << QByteArray();
        // The socket gives valid text only; were it not, the standard
        // replacement character stands in.
        QTest::newRow("a lone surrogate") << (QStringLiteral("before ") + QChar(0xD800) + QStringLiteral(" after"))
                                          << QByteArray("before \xEF\xBF\xBD after");
    }
    void holdsTheTextsUtf8()
    {
        QFETCH(QString, text);
        QFETCH(QByteArray, utf8);
        const MappedText mapped(text);
        const QByteArray expected = utf8.isNull() ? text.toUtf8() : utf8;
        QCOMPARE(mapped.view(), std::string_view(expected.constData(), size_t(expected.size())));
    }
};

QTEST_GUILESS_MAIN(TestMappedText)
#include "tst_mapped_text.moc"
