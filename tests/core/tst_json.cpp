/*
 * Pins down the behaviour of the JSON layer in kr::json: what text it writes, which texts it
 * refuses, how typed members are read from an object, and when two values count as the same. Most
 * checks are table driven: a slot ending in _data fills rows, and Qt Test then runs the slot of
 * the same name once per row, fetching the columns by name. Reader rows carry the reader's name as
 * text, which the lookup table near the top turns into a call whose result becomes JSON again, so
 * one comparison serves all return types. The tests share no mutable state and can run in any
 * order.
 */
#include "core/errors.h"
#include "core/json.h"
#include "core/json_elements.h"

#include <QTest>

#include <functional>

using kr::Json;
namespace json = kr::json;

// QTest::addColumn and QFETCH carry values through QVariant, which needs Json registered as a
// metatype. The macro has to stand at global scope, ahead of the first column of that type.
Q_DECLARE_METATYPE(kr::Json)

namespace {

QString str(const std::string &text)
{
    return QString::fromStdString(text);
}

// Goes through json::parse and not the Json constructor: Json("5") would be the text "5", while
// parsed("5") is the number 5.
Json parsed(const char *text)
{
    return json::parse(text);
}

// Each reader by name, its result turned back into JSON for comparison
// (none when the reader gives none).
using Reader = std::function<std::optional<Json>(const Json &, std::string_view)>;

// An empty optional stays empty and does not become JSON null, so "no value" remains distinct from
// a null value in the comparison.
template<typename T>
std::optional<Json> wrap(const std::optional<T> &value)
{
    return value ? std::optional<Json>(Json(*value)) : std::nullopt;
}

// Timestamps are compared by their ISO 8601 text, so the rows also check that the written form
// survives reading.
std::optional<Json> wrapTime(const std::optional<kr::Timestamp> &value)
{
    return value ? std::optional<Json>(Json(value->toIso8601())) : std::nullopt;
}

// A null pointer is how optObject and optArray report "none". The pointee is copied, so the result
// does not depend on the lifetime of the object that was read.
std::optional<Json> wrapPtr(const Json *value)
{
    return value ? std::optional<Json>(*value) : std::nullopt;
}

// An unknown name makes at() throw std::out_of_range, which readers() does not catch. A misspelt
// name in a row therefore fails the test and cannot pass for an expected error.
Reader reader(const QString &name)
{
    // Built once, on the first call, and reused for the later rows.
    static const std::map<QString, Reader> readers = {
        {"requireString", [](const Json &o, std::string_view k) { return std::optional<Json>(json::requireString(o, k)); }},
        {"requireBool", [](const Json &o, std::string_view k) { return std::optional<Json>(json::requireBool(o, k)); }},
        {"requireInt", [](const Json &o, std::string_view k) { return std::optional<Json>(json::requireInt(o, k)); }},
        {"requireNumber", [](const Json &o, std::string_view k) { return std::optional<Json>(json::requireNumber(o, k)); }},
        {"requireTimestamp",
         [](const Json &o, std::string_view k) { return std::optional<Json>(json::requireTimestamp(o, k).toIso8601()); }},
        {"requireObject", [](const Json &o, std::string_view k) { return std::optional<Json>(json::requireObject(o, k)); }},
        {"requireArray", [](const Json &o, std::string_view k) { return std::optional<Json>(json::requireArray(o, k)); }},
        {"optString", [](const Json &o, std::string_view k) { return wrap(json::optString(o, k)); }},
        {"optBool", [](const Json &o, std::string_view k) { return wrap(json::optBool(o, k)); }},
        {"optInt", [](const Json &o, std::string_view k) { return wrap(json::optInt(o, k)); }},
        {"optTruncatedInt", [](const Json &o, std::string_view k) { return wrap(json::optTruncatedInt(o, k)); }},
        {"optNumber", [](const Json &o, std::string_view k) { return wrap(json::optNumber(o, k)); }},
        {"optTimestamp", [](const Json &o, std::string_view k) { return wrapTime(json::optTimestamp(o, k)); }},
        {"optObject", [](const Json &o, std::string_view k) { return wrapPtr(json::optObject(o, k)); }},
        {"optArray", [](const Json &o, std::string_view k) { return wrapPtr(json::optArray(o, k)); }},
    };
    return readers.at(name);
}

} // namespace

class JsonTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void dump_data()
    {
        QTest::addColumn<Json>("value");
        QTest::addColumn<QString>("text");

        // The keys are deliberately out of alphabetical order: a container that sorts would write
        // alpha, mid, zeta.
        Json built;
        built["zeta"] = 1;
        built["alpha"] = "a";
        built["mid"] = Json::array({true, nullptr});
        QTest::newRow("insertion order") << built << R"({"zeta":1,"alpha":"a","mid":[true,null]})";

        // Assigning to an existing key replaces the value where it stands: "a" goes from 1 to 3
        // but still comes before "b".
        Json twice;
        twice["a"] = 1;
        twice["b"] = 2;
        twice["a"] = 3;
        QTest::newRow("key set twice keeps its first place") << twice << R"({"a":3,"b":2})";

        Json nested;
        nested["outer"]["z"] = 1;
        nested["outer"]["a"] = 2.5;
        // An explicit empty object is needed here, because a default Json is null and would be
        // written as null, not {}.
        nested["first"] = Json::object();
        QTest::newRow("nested order") << nested << R"({"outer":{"z":1,"a":2.5},"first":{}})";

        // The ".0" has to be written, otherwise 1.0 would come back as an integer and requireInt
        // would start to accept it.
        QTest::newRow("fraction 1.0") << Json(1.0) << "1.0";
        QTest::newRow("integer 1") << Json(1) << "1";
        QTest::newRow("negative fraction") << Json(-0.5) << "-0.5";
        QTest::newRow("shortest fraction") << Json(0.1) << "0.1";
        QTest::newRow("long fraction") << Json(1.0 / 3.0) << "0.3333333333333333";
        // This is 2^53 + 1, which a double cannot hold. A detour through floating point would
        // write 9007199254740992.
        QTest::newRow("large integer") << Json(int64_t(9007199254740993)) << "9007199254740993";
        // 2^64 - 1 fits only the unsigned type; treated as signed it would be written as -1.
        QTest::newRow("largest unsigned") << Json(uint64_t(18446744073709551615ull)) << "18446744073709551615";
        QTest::newRow("non-ASCII passes through")
            << Json("Zoë — café ’ · … 北京 🎫") << QString::fromUtf8("\"Zoë — café ’ · … 北京 🎫\"");
        QTest::newRow("control characters escaped")
            << Json(std::string("a\nb\tc\r\x01\x1f\b\f", 10)) << "\"a\\nb\\tc\\r\\u0001\\u001f\\b\\f\"";
        // Quote and backslash are escaped, while the slash is written as it is.
        QTest::newRow("quote and backslash") << Json("say \"hi\" \\ /") << "\"say \\\"hi\\\" \\\\ /\"";
        // The byte 0xFF never occurs in UTF-8. Writing puts U+FFFD in its place and does not fail,
        // whereas parsing refuses the same byte (see badJson_data).
        QTest::newRow("invalid UTF-8 replaced") << Json(std::string("a\xff")) << QString::fromUtf8("\"a\uFFFD\"");
        QTest::newRow("empty containers") << Json::parse("[{},[]]") << "[{},[]]";
    }
    void dump()
    {
        QFETCH(Json, value);
        QFETCH(QString, text);
        QCOMPARE(QString::fromUtf8(json::dump(value)), text);
    }

    // Decoding keeps what a writer on the other side wrote: order, duplicate
    // keys in their first place, 1.0 versus 1.
    void reencode_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("order kept") << R"({"b":1,"a":[1,2.5,{"d":null,"c":true}]})"
                                    << R"({"b":1,"a":[1,2.5,{"d":null,"c":true}]})";
        QTest::newRow("blanks dropped") << " { \"b\" : 1 ,\n \"a\" : [ ] } " << R"({"b":1,"a":[]})";
        // A decimal point or an exponent makes a number a fraction, so 1e2 comes back as 100.0
        // while 100 stays 100. Integer -0 loses its sign and 2.50 its trailing zero.
        QTest::newRow("numbers keep their kind") << "[1,1.0,-0,0.0,100,1e2,2.50]" << "[1,1.0,0,0.0,100,100.0,2.5]";
        // Only what must be escaped is escaped again: é, ’ and / come out plain, newline and
        // U+0007 do not.
        QTest::newRow("escapes decoded and re-escaped")
            << "[\"\\u00e9\\u2019\",\"\\n\",\"\\u0007\",\"\\/\"]" << QString::fromUtf8("[\"é’\",\"\\n\",\"\\u0007\",\"/\"]");
        // The two halves combine to one character: 0x10000 + 0x3C * 0x400 + 0x3AB = 0x1F3AB,
        // written as four UTF-8 bytes and not as two separate units.
        QTest::newRow("surrogate pair") << "\"\\ud83c\\udfab\"" << QString::fromUtf8("\"🎫\"");
    }
    void reencode()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        const std::string once = json::dump(json::parse(text.toStdString()));
        QCOMPARE(QString::fromUtf8(once), expected);
        // Output is a fixed point: parsing it and writing it again must give the same bytes.
        QCOMPARE(json::dump(json::parse(once)), once);
    }

    // The column is QByteArray because a QString would replace the invalid byte 0xFF before the
    // parser saw it. Besides broken syntax, the rows cover trailing content, a leading zero, and a
    // raw control character inside a text.
    void badJson_data()
    {
        QTest::addColumn<QByteArray>("text");
        for (const char *text : {"", " ", "{", "{\"a\":}", "[1,]", "{'a':1}", "1 2", "NaN", "tru", "{\"a\" 1}",
                                 "\"unterminated", "[1]]", "01", "\"\x01\"", "\"\xff\"", "{\"a\":1} x"})
            QTest::newRow(*text ? text : "empty") << QByteArray(text);
    }
    void badJson()
    {
        QFETCH(QByteArray, text);
        QVERIFY_THROWS_EXCEPTION(kr::FormatError, json::parse(text.toStdString()));
    }

    // A member named twice in one object fails every reading alike: the
    // plain parse, the check that a text parses, and the parse that takes a
    // list's elements one by one (inside an element too). The same name in
    // different objects is no repetition.
    void repeatedMembers_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("repeated");
        QTest::newRow("top level") << QByteArray(R"({"kind":"commit_replay","data":{},"kind":"scan"})") << true;
        QTest::newRow("same value twice") << QByteArray(R"({"a":1,"a":1})") << true;
        QTest::newRow("another member between") << QByteArray(R"({"a":1,"b":2,"a":3})") << true;
        QTest::newRow("nested object") << QByteArray(R"({"data":{"b":[],"c":1,"b":2}})") << true;
        QTest::newRow("object in an array") << QByteArray(R"([{"x":1},{"y":1,"y":null}])") << true;
        // The repeated name is the very list whose elements are taken one by one, so the check
        // must also hold for the member that gets special treatment.
        QTest::newRow("the element list twice") << QByteArray(R"({"tickets":[{"t":1}],"tickets":[{"t":2}]})") << true;
        QTest::newRow("inside an element") << QByteArray(R"({"tickets":[{"t":1,"t":2}]})") << true;
        QTest::newRow("escaped the same") << QByteArray(R"({"a":1,"\u0061":2})") << true;
        // Names are case sensitive, so "a" and "A" are two members.
        QTest::newRow("names by case") << QByteArray(R"({"a":1,"A":2})") << false;
        QTest::newRow("same name at two depths") << QByteArray(R"({"a":{"a":{"a":1}}})") << false;
        QTest::newRow("same name in sibling objects") << QByteArray(R"({"x":{"a":1},"y":{"a":1},"a":[{"a":1}]})")
                                                    << false;
        // Builds {"k0":{"k0":0},"k1":{"k0":1},...} with 300 outer members. The inner k0 recurs in
        // sibling objects and also matches an outer name, yet no single object holds a name twice.
        // QByteArray copies the characters before the temporary string is destroyed.
        QTest::newRow("many names, none twice") << QByteArray([] {
            std::string text = "{";
            for (int i = 0; i < 300; ++i)
                text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":{\"k0\":" + std::to_string(i) + "}";
            return text + "}";
        }().c_str()) << false;
    }
    void repeatedMembers()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, repeated);
        const std::string source = text.toStdString();
        // readable reports the problem as a result, where the two parses below throw.
        QCOMPARE(json::readable(source), !repeated);
        std::vector<Json> taken;
        // Receives the elements of the "tickets" list as they are parsed. The index is not needed
        // here, and the elements are moved, not copied.
        const auto take = [&taken](size_t, Json &&element) { taken.push_back(std::move(element)); };
        if (repeated) {
            QVERIFY_THROWS_EXCEPTION(kr::FormatError, json::parse(source));
            QVERIFY_THROWS_EXCEPTION(kr::FormatError, json::parse(source, {{"tickets"}}, take));
            // The macro above checks only the exception type, so the text is parsed once more to
            // see that the message speaks of a repetition and not of some other format error.
            try {
                json::parse(source);
            } catch (const kr::FormatError &error) {
                QVERIFY2(std::string(error.what()).find("repeated") != std::string::npos, error.what());
            }
        } else {
            const Json whole = json::parse(source);
            QCOMPARE(json::dump(whole), json::dump(Json::parse(source)));
            // No row that reaches this branch has a "tickets" member, so nothing is handed to take
            // and the returned document must equal the plain parse.
            QCOMPARE(json::dump(json::parse(source, {{"tickets"}}, take)), json::dump(whole));
        }
    }

    // The limit is 512 open levels: 512 parses, 513 is a FormatError. Changing the limit in the
    // parser means changing the numbers here.
    void nestingDepth()
    {
        const auto nested = [](int depth) {
            return std::string(size_t(depth), '[') + std::string(size_t(depth), ']');
        };
        QCOMPARE(json::dump(json::parse(nested(512))), nested(512));
        QVERIFY_THROWS_EXCEPTION(kr::FormatError, json::parse(nested(513)));
        // At a million levels a parser that recursed first and counted later could run out of
        // stack, so the depth has to be refused while reading.
        QVERIFY_THROWS_EXCEPTION(kr::FormatError, json::parse(nested(1000000)));
        // Objects and arrays share the same count; the object adds one level to the 600 arrays
        // inside it.
        QVERIFY_THROWS_EXCEPTION(kr::FormatError, json::parse("{\"a\":" + nested(600) + "}"));
        // Brackets inside texts are not nesting, escaped quotes do not end a text.
        const std::string inText = "[\"\\\"" + std::string(2000, '[') + "\"]";
        // Real depth is 1, although the text holds 2000 brackets. If the escaped quote at its
        // start ended the text, those brackets would count as nesting and exceed the limit.
        QCOMPARE(json::dump(json::parse(inText)), inText);
    }

    // Valid JSON of another kind is a FormatError here too, not a TypeError. A text that merely
    // contains "{}" is not parsed a second time.
    void parseObject()
    {
        QCOMPARE(json::requireInt(json::parseObject(R"({"a":1})"), "a"), 1);
        QVERIFY_THROWS_EXCEPTION(kr::FormatError, json::parseObject("[1]"));
        QVERIFY_THROWS_EXCEPTION(kr::FormatError, json::parseObject("null"));
        QVERIFY_THROWS_EXCEPTION(kr::FormatError, json::parseObject("\"{}\""));
        QVERIFY_THROWS_EXCEPTION(kr::FormatError, json::parseObject("{"));
    }

    // expect: "=<json>" for a value, "none", or the error's type name.
    void readers_data()
    {
        QTest::addColumn<QString>("object");
        QTest::addColumn<QString>("readerName");
        QTest::addColumn<QString>("expect");

        // The object has another member, so "absent" means that k is missing, not that the object
        // is empty.
        const QString absent = R"({"other":1})";
        const QString null = R"({"k":null})";
        // The "=" put before values keeps them apart from "none" and from error names: a text
        // value none would appear as ="none".
        auto row = [](const char *name, const QString &object, const char *readerName, const char *expect) {
            QTest::newRow(name) << object << QString::fromLatin1(readerName) << QString::fromUtf8(expect);
        };

        row("string", R"({"k":"x"})", "requireString", "=\"x\"");
        row("string, empty", R"({"k":""})", "requireString", "=\"\"");
        row("string from number", R"({"k":1})", "requireString", "TypeError");
        // Absent and null are treated alike: a require reader throws TypeError for both, an opt
        // reader gives none for both.
        row("string absent", absent, "requireString", "TypeError");
        row("string null", null, "requireString", "TypeError");
        row("opt string absent", absent, "optString", "none");
        row("opt string null", null, "optString", "none");
        // Optional covers only absence and null; a member of the wrong type is still an error.
        row("opt string from bool", R"({"k":false})", "optString", "TypeError");

        row("bool", R"({"k":true})", "requireBool", "=true");
        // Nothing is coerced: neither 1 nor the text "true" counts as a bool.
        row("bool from 1", R"({"k":1})", "requireBool", "TypeError");
        row("bool from text", R"({"k":"true"})", "requireBool", "TypeError");
        row("opt bool null", null, "optBool", "none");

        row("int", R"({"k":5})", "requireInt", "=5");
        row("int negative", R"({"k":-5})", "requireInt", "=-5");
        row("int largest", R"({"k":9223372036854775807})", "requireInt", "=9223372036854775807");
        row("int smallest", R"({"k":-9223372036854775808})", "requireInt", "=-9223372036854775808");
        // 2^63 is one more than the largest int64_t. It must fail, since a plain conversion would
        // wrap it to -9223372036854775808, and the value in the next row to -1.
        row("int beyond 64 bits signed", R"({"k":9223372036854775808})", "requireInt", "TypeError");
        row("int far beyond", R"({"k":18446744073709551615})", "requireInt", "TypeError");
        row("int from fraction", R"({"k":1.5})", "requireInt", "TypeError");
        // The written form decides, not the value: 3.0 and 1e2 are whole numbers but are stored as
        // fractions, so they are refused. optTruncatedInt is the reader that takes them.
        row("int from 3.0", R"({"k":3.0})", "requireInt", "TypeError");
        row("int from 1e2", R"({"k":1e2})", "requireInt", "TypeError");
        row("int from text", R"({"k":"5"})", "requireInt", "TypeError");
        row("int from bool", R"({"k":true})", "requireInt", "TypeError");
        row("int absent", absent, "requireInt", "TypeError");
        row("opt int absent", absent, "optInt", "none");
        row("opt int null", null, "optInt", "none");
        row("opt int", R"({"k":0})", "optInt", "=0");
        row("opt int from fraction", R"({"k":0.5})", "optInt", "TypeError");
        row("opt int beyond 64 bits", R"({"k":18446744073709551615})", "optInt", "TypeError");

        row("truncated int", R"({"k":7})", "optTruncatedInt", "=7");
        row("truncated 3.0", R"({"k":3.0})", "optTruncatedInt", "=3");
        row("truncated fraction", R"({"k":3.99})", "optTruncatedInt", "=3");
        // Truncation goes towards zero; rounding down would give -3.
        row("truncated negative fraction", R"({"k":-2.5})", "optTruncatedInt", "=-2");
        // -2^63 is exact as a double and is the smallest int64_t, so the lower bound is included.
        row("truncated smallest fraction", R"({"k":-9.223372036854775808e18})", "optTruncatedInt",
            "=-9223372036854775808");
        // The largest int64_t, 2^63 - 1, has no exact double and rounds up to 2^63. The upper
        // bound must therefore be excluded, or this value would reach a conversion that C++ leaves
        // undefined.
        row("truncated fraction beyond 64 bits", R"({"k":9.223372036854775808e18})", "optTruncatedInt", "TypeError");
        row("truncated huge fraction", R"({"k":1e300})", "optTruncatedInt", "TypeError");
        row("truncated from text", R"({"k":"3"})", "optTruncatedInt", "TypeError");
        row("truncated from bool", R"({"k":true})", "optTruncatedInt", "TypeError");
        row("truncated null", null, "optTruncatedInt", "none");
        // requireNumber also accepts integers but hands them back as a fraction, hence 1.0.
        row("number from int", R"({"k":1})", "requireNumber", "=1.0");
        row("number from fraction", R"({"k":1.25})", "requireNumber", "=1.25");
        row("number from text", R"({"k":"1"})", "requireNumber", "TypeError");
        row("opt number null", null, "optNumber", "none");
        row("opt number from list", R"({"k":[1]})", "optNumber", "TypeError");

        row("timestamp", R"({"k":"2026-03-14T18:00:00.000Z"})", "requireTimestamp", "=\"2026-03-14T18:00:00.000Z\"");
        row("timestamp local", R"({"k":"2026-03-14T18:00:00.000001"})", "requireTimestamp",
            "=\"2026-03-14T18:00:00.000001\"");
        // The text has the right shape but February has no 30th, so the calendar is checked as
        // well. A text that is no timestamp gives FormatError; a member that is not text gives
        // TypeError.
        row("timestamp bad date", R"({"k":"2026-02-30T10:00:00"})", "requireTimestamp", "FormatError");
        row("timestamp not a date", R"({"k":"yesterday"})", "requireTimestamp", "FormatError");
        row("timestamp empty text", R"({"k":""})", "requireTimestamp", "FormatError");
        row("timestamp from number", R"({"k":1773511200})", "requireTimestamp", "TypeError");
        row("timestamp absent", absent, "requireTimestamp", "TypeError");
        row("opt timestamp absent", absent, "optTimestamp", "none");
        row("opt timestamp null", null, "optTimestamp", "none");
        // As with types, a malformed timestamp is not softened to none by the optional reader.
        row("opt timestamp bad date", R"({"k":"14/03/2026"})", "optTimestamp", "FormatError");
        row("opt timestamp from object", R"({"k":{}})", "optTimestamp", "TypeError");

        row("object", R"({"k":{"b":1,"a":2}})", "requireObject", R"(={"b":1,"a":2})");
        row("object from list", R"({"k":[]})", "requireObject", "TypeError");
        row("opt object null", null, "optObject", "none");
        row("opt object from text", R"({"k":"{}"})", "optObject", "TypeError");
        row("list", R"({"k":[1,"a"]})", "requireArray", R"(=[1,"a"])");
        row("list from object", R"({"k":{}})", "requireArray", "TypeError");
        row("opt list absent", absent, "optArray", "none");

        // When the outer value is not an object, even the opt readers throw; they do not treat the
        // key as absent.
        row("reader on a list", "[1]", "optString", "TypeError");
        row("reader on null", "null", "requireInt", "TypeError");
        row("reader on text", "\"k\"", "optInt", "TypeError");
    }
    void readers()
    {
        QFETCH(QString, object);
        QFETCH(QString, readerName);
        QFETCH(QString, expect);

        const Json value = json::parse(object.toStdString());
        QString got;
        try {
            // The readers are asked for the same key "k" in all rows, which is why the row objects
            // use it.
            const std::optional<Json> result = reader(readerName)(value, "k");
            got = result ? "=" + QString::fromUtf8(json::dump(*result)) : QString("none");
        } catch (const kr::Error &error) {
            // Only errors derived from kr::Error become text to compare. Another exception leaves
            // the slot and fails the test.
            got = error.typeName();
        }
        QCOMPARE(got, expect);
    }

    // The as functions convert a value already at hand, where the readers look it up by key first;
    // they are just as strict about kind and range.
    void conversions()
    {
        QCOMPARE(json::asInt(parsed("42")), 42);
        QCOMPARE(json::asInt(Json(int64_t(-42))), -42);
        QVERIFY_THROWS_EXCEPTION(kr::TypeError, json::asInt(parsed("42.0")));
        QVERIFY_THROWS_EXCEPTION(kr::TypeError, json::asInt(parsed("18446744073709551615")));
        QCOMPARE(str(json::asString(parsed("\"x\""))), "x");
        QVERIFY_THROWS_EXCEPTION(kr::TypeError, json::asString(parsed("null")));
        QVERIFY_THROWS_EXCEPTION(kr::FormatError, json::asTimestamp(parsed("\"2026-13-01\"")));
        QVERIFY(json::isInteger(parsed("3")));
        QVERIFY(!json::isInteger(parsed("3.0")));

        // The failure names the member.
        try {
            json::requireInt(parsed(R"({"ticket_count":"7"})"), "ticket_count");
            // Without this, a requireInt that wrongly accepted the text "7" would leave the test
            // passing.
            QFAIL("no failure");
        } catch (const kr::TypeError &error) {
            QVERIFY2(error.message().find("ticket_count") != std::string::npos, error.what());
        }
    }

    void sameValue_data()
    {
        QTest::addColumn<Json>("a");
        QTest::addColumn<Json>("b");
        QTest::addColumn<bool>("same");

        QTest::newRow("parsed integer vs built integer") << parsed("5") << Json(int64_t(5)) << true;
        QTest::newRow("parsed negative vs built") << parsed("-5") << Json(-5) << true;
        // The braces build {"n":7,"list":[0,1]} from a mix of signed and unsigned integers, so
        // storage type must not matter inside members and lists either.
        QTest::newRow("unsigned vs signed in members")
            << parsed(R"({"n":7,"list":[0,1]})") << Json({{"n", int64_t(7)}, {"list", {int64_t(0), 1u}}}) << true;
        // Both have the same 64 bits, so comparing after a cast to one type would call them equal.
        // The next row swaps the sides to catch a cast in the other direction.
        QTest::newRow("large unsigned vs -1") << parsed("18446744073709551615") << Json(int64_t(-1)) << false;
        QTest::newRow("-1 vs large unsigned") << Json(int64_t(-1)) << parsed("18446744073709551615") << false;
        // Comparison goes by numeric value, unlike requireInt and dump, which keep 1 and 1.0
        // apart.
        QTest::newRow("1 vs 1.0 are the same number") << parsed("1") << parsed("1.0") << true;
        QTest::newRow("1 vs 1.5") << parsed("1") << parsed("1.5") << false;
        // The sum is 0.30000000000000004 as a double; no tolerance is applied.
        QTest::newRow("0.1+0.2 vs 0.3") << Json(0.1 + 0.2) << parsed("0.3") << false;
        QTest::newRow("number vs text") << parsed("1") << parsed("\"1\"") << false;
        QTest::newRow("true vs 1") << parsed("true") << parsed("1") << false;
        QTest::newRow("null vs null") << parsed("null") << Json() << true;
        // Member order is ignored at every depth here, although dump preserves it. Comparing
        // dumped texts is therefore no substitute for sameValue.
        QTest::newRow("objects in other key order")
            << parsed(R"({"a":1,"b":{"x":[1,{"p":1,"q":2}],"y":null}})")
            << parsed(R"({"b":{"y":null,"x":[1,{"q":2,"p":1}]},"a":1})") << true;
        QTest::newRow("lists keep their order") << parsed("[1,2]") << parsed("[2,1]") << false;
        QTest::newRow("list lengths") << parsed("[1,2]") << parsed("[1,2,2]") << false;
        QTest::newRow("extra member") << parsed(R"({"a":1})") << parsed(R"({"a":1,"b":2})") << false;
        QTest::newRow("missing member") << parsed(R"({"a":1,"b":2})") << parsed(R"({"a":1})") << false;
        // Both objects have two members, so comparing sizes is not enough; the names must be
        // matched.
        QTest::newRow("other member name") << parsed(R"({"a":1,"b":2})") << parsed(R"({"a":1,"c":2})") << false;
        // Unlike the readers, the comparison separates a null member from a missing one.
        QTest::newRow("null member vs none") << parsed(R"({"a":null})") << parsed("{}") << false;
        QTest::newRow("deep difference") << parsed(R"({"a":{"b":{"c":"x"}}})") << parsed(R"({"a":{"b":{"c":"y"}}})")
                                         << false;
        QTest::newRow("object vs list") << parsed("{}") << parsed("[]") << false;
        QTest::newRow("text compares exactly") << parsed("\"caf\\u00e9\"") << Json("café") << true;
    }
    void sameValue()
    {
        QFETCH(Json, a);
        QFETCH(Json, b);
        QFETCH(bool, same);
        QCOMPARE(json::sameValue(a, b), same);
        // The relation must be symmetric. A check that only looked up the members of the first
        // object in the second would miss the extra member in one of the two directions.
        QCOMPARE(json::sameValue(b, a), same);
    }
};

// Provides main with a QCoreApplication, so no display is needed. The moc include below is
// required because a class with Q_OBJECT is defined in this source file itself.
QTEST_GUILESS_MAIN(JsonTest)
#include "tst_json.moc"
