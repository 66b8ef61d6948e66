/*
 * Checks the hashing, hex, Base64, random, comparison and wiping functions of kr::crypto against
 * published vectors, Qt's own implementations and hand-made edge cases. Table-driven tests get
 * their rows from the slot with the same name plus _data, which Qt Test runs first. The memory
 * test works through a replacement of the global free(): a test arms it with watch(), makes a
 * SecureBuffer give up its storage, then reads the recorded flags. Those flags are plain globals,
 * so one block can be watched at a time, and watch() must come before the release.
 */
#include "core/crypto.h"
#include "core/errors.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QSet>
#include <QTest>

#include <malloc.h>

#include <algorithm>
#include <optional>

using namespace kr::crypto;

// Lets the enum travel through a QVariant, which is how addColumn and QFETCH carry the alphabet
// from a data row to base64Decode().
Q_DECLARE_METATYPE(kr::crypto::Base64Alphabet)

// Watches one block of memory on its way back to the allocator: the secure
// buffer must have zeroed its bytes by then.
namespace {
// Null means that nothing is being watched. The hook resets it after the first match, so a later
// reuse of the same address cannot overwrite the result.
const char *watchedBytes = nullptr;
qsizetype watchedSize = 0;
// Kept apart from watchedWasZero so that a block that was never released can be told from one
// released with its contents intact.
bool watchedFreed = false;
bool watchedWasZero = false;

// Stores only the address and size, without owning or copying the bytes. Clearing both flags keeps
// the result of an earlier watch from satisfying the next check.
void watch(const char *bytes, qsizetype size)
{
    watchedBytes = bytes;
    watchedSize = size;
    watchedFreed = false;
    watchedWasZero = false;
}
} // namespace

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
// A sanitizer supplies its own free(), so the replacement below is left out and the test that
// depends on it skips itself.
#define KR_OWN_ALLOCATOR 1
#endif
#endif

#ifndef KR_OWN_ALLOCATOR
// glibc's own entry point for releasing memory. The replacement must hand blocks on through this
// name, since calling free() would recurse into itself.
extern "C" void __libc_free(void *ptr);
// Takes the place of the C library's free() for the whole program, so it runs for unrelated blocks
// too and must stay cheap and allocate nothing.
extern "C" void free(void *ptr) noexcept
{
    if (watchedBytes && ptr) {
        const char *start = static_cast<const char *>(ptr);
        // The watched address need not be the start of the block: QByteArray keeps a header in
        // front of its characters. A range test over the usable size therefore finds the block
        // where comparing pointers for equality would miss it.
        if (watchedBytes >= start && watchedBytes < start + malloc_usable_size(ptr)) {
            watchedFreed = true;
            // The bytes have to be read before the block is passed on, because the allocator may
            // write its own bookkeeping into freed memory.
            watchedWasZero = std::all_of(watchedBytes, watchedBytes + watchedSize, [](char c) { return c == 0; });
            watchedBytes = nullptr;
        }
    }
    __libc_free(ptr);
}
#endif

namespace {

QString str(const std::string &text)
{
    return QString::fromStdString(text);
}

// Draws from Qt's generator rather than from randomBytes(), so the Base64 and buffer tests do not
// depend on another function under test. The bound of 256 is exclusive, giving byte values 0 to
// 255.
QByteArray randomPayload(int size)
{
    QByteArray out(size, '\0');
    for (char &c : out)
        c = char(QRandomGenerator::global()->bounded(256));
    return out;
}

// An empty array counts as all zero, so callers that need real content must check the size
// separately.
bool allZero(const QByteArray &bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

} // namespace

class CryptoTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void sha256KnownAnswers_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("digest");
        QTest::newRow("empty") << QByteArray() << "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
        QTest::newRow("abc") << QByteArray("abc") << "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
        // The text is 56 bytes long. With one padding byte and the 8-byte length it needs 65
        // bytes, one more than a 64-byte block, so the padding spills into a second block.
        QTest::newRow("two blocks") << QByteArray("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")
                                    << "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
        QTest::newRow("a million a") << QByteArray(1000000, 'a')
                                     << "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
    }
    void sha256KnownAnswers()
    {
        QFETCH(QByteArray, input);
        QFETCH(QString, digest);
        QCOMPARE(str(sha256Hex(QByteArrayView(input))), digest);
        // The text overload must give the same digest as the byte view overload for identical
        // bytes.
        QCOMPARE(str(sha256Hex(std::string_view(input.constData(), size_t(input.size())))), digest);
        const QByteArray raw = sha256(input);
        QCOMPARE(raw.size(), 32);
        QCOMPARE(raw.toHex(), digest.toLatin1());
    }

    // RFC 3174's vectors, and the WebSocket handshake's example of RFC 6455.
    void sha1KnownAnswers_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("digest");
        QTest::newRow("abc") << QByteArray("abc") << "a9993e364706816aba3e25717850c26c9cd0d89d";
        QTest::newRow("two blocks") << QByteArray("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")
                                    << "84983e441c3bd26ebaae4aa1f95129e5e54670f1";
        QTest::newRow("websocket accept")
            << QByteArray("dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11")
            << "b37a4f2cc0624f1690f64606cf385945b2bec4ea";
    }
    void sha1KnownAnswers()
    {
        QFETCH(QByteArray, input);
        QFETCH(QString, digest);
        QCOMPARE(sha1(input).toHex(), digest.toLatin1());
    }

    void sha256OfTextWithZeroBytes()
    {
        // The explicit length keeps the zero byte and the b. Built from the bare literal, the
        // string would end after the a, and the inequality below would fail.
        const std::string text("a\0b", 3);
        QCOMPARE(str(sha256Hex(text)), str(sha256Hex(QByteArrayView(text.data(), 3))));
        QVERIFY(sha256Hex(text) != sha256Hex(std::string("a")));
        QCOMPARE(str(sha256Hex("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
        // UTF-8 text hashes as its bytes.
        const QByteArray utf8 = QString::fromUtf8("Zoë — café").toUtf8();
        QCOMPARE(QByteArray::fromStdString(sha256Hex(std::string_view("Zoë — café"))),
                 QCryptographicHash::hash(utf8, QCryptographicHash::Sha256).toHex());
    }

    void toHexIsLowerCase()
    {
        // The input mixes upper and lower case, which fromHex accepts alike, so the lower-case
        // output can only come from toHex.
        QCOMPARE(str(toHex(QByteArray::fromHex("00ff10abCDef7f80"))), "00ff10abcdef7f80");
        QCOMPARE(str(toHex(QByteArray())), "");
        const QByteArray all = [] {
            QByteArray bytes;
            for (int i = 0; i < 256; ++i)
                bytes += char(i);
            return bytes;
        }();
        QCOMPARE(str(toHex(all)), QString::fromLatin1(all.toHex()));
    }

    void base64Encode_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("standard");
        QTest::addColumn<QString>("urlUnpadded");
        QTest::newRow("empty") << QByteArray() << "" << "";
        QTest::newRow("f") << QByteArray("f") << "Zg==" << "Zg";
        QTest::newRow("fo") << QByteArray("fo") << "Zm8=" << "Zm8";
        QTest::newRow("foo") << QByteArray("foo") << "Zm9v" << "Zm9v";
        QTest::newRow("foob") << QByteArray("foob") << "Zm9vYg==" << "Zm9vYg";
        QTest::newRow("fooba") << QByteArray("fooba") << "Zm9vYmE=" << "Zm9vYmE";
        QTest::newRow("foobar") << QByteArray("foobar") << "Zm9vYmFy" << "Zm9vYmFy";
        // The 24 bits of fb ff bf split into the values 62, 63, 62, 63, the only two on which the
        // alphabets differ: +/+/ in one and -_-_ in the other.
        QTest::newRow("alphabet tail") << QByteArray::fromHex("fbffbf") << "+/+/" << "-_-_";
        QTest::newRow("high bytes") << QByteArray::fromHex("fffe") << "//4=" << "__4";
    }
    void base64Encode()
    {
        QFETCH(QByteArray, input);
        QFETCH(QString, standard);
        QFETCH(QString, urlUnpadded);
        // The namespace is spelled out because the slot of the same name hides the function inside
        // this class.
        QCOMPARE(str(kr::crypto::base64Encode(input)), standard);
        QCOMPARE(str(kr::crypto::base64Encode(input, Base64Alphabet::urlSafe, false)), urlUnpadded);
        // The padded URL form is derived from the standard column: only the two special characters
        // change, and the equals signs stay.
        QString urlPadded = standard;
        urlPadded.replace('+', '-').replace('/', '_');
        QCOMPARE(str(kr::crypto::base64Encode(input, Base64Alphabet::urlSafe)), urlPadded);
    }

    // expected: hex of the decoded bytes, or "error".
    void base64Decode_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<Base64Alphabet>("alphabet");
        QTest::addColumn<QString>("expected");
        const auto std_ = Base64Alphabet::standard;
        const auto url = Base64Alphabet::urlSafe;
        auto row = [](const char *name, const char *text, Base64Alphabet alphabet, const char *expected) {
            // fromLatin1 on a plain pointer stops at the first zero byte, so the "zero byte" row
            // arrives here as just Zm9v. base64Decode() puts the full bytes back by row name.
            QTest::newRow(name) << QString::fromLatin1(text) << alphabet << QString::fromLatin1(expected);
        };

        row("empty", "", std_, "");
        row("padded", "Zm9vYg==", std_, "666f6f62");
        row("padded one", "Zm9vYmE=", std_, "666f6f6261");
        // Padding may be left out altogether, but when present it must be complete: Zg and Zg==
        // are both accepted forms, while Zg= further down is an error.
        row("unpadded two", "Zm9vYg", std_, "666f6f62");
        row("unpadded one", "Zm9vYmE", std_, "666f6f6261");
        row("whole groups", "Zm9vYmFy", std_, "666f6f626172");
        row("standard tail", "+/+/", std_, "fbffbf");
        row("url tail", "-_-_", url, "fbffbf");
        row("url padded", "__4=", url, "fffe");
        row("url unpadded", "__4", url, "fffe");
        row("url chars in standard", "-_-_", std_, "error");
        row("standard chars in url", "+/+/", url, "error");
        row("bad char", "Zm9v!mFy", std_, "error");
        row("bad char at end", "Zm9vYmF*", std_, "error");
        row("non-ASCII", "Zm9v\xc3\xa9", std_, "error");
        row("zero byte", "Zm9v\0", std_, "error");
        row("inner blank", "Zm9v YmFy", std_, "error");
        row("leading blank", " Zm9v", std_, "error");
        row("trailing newline", "Zm9vYmFy\n", std_, "error");
        row("line break", "Zm9v\r\nYmFy", std_, "error");
        row("padding in the middle", "Zg==Zg==", std_, "error");
        row("padding inside a group", "Z=g=", std_, "error");
        row("leading padding", "=Zg=", std_, "error");
        row("padding then data", "Zm9=v", std_, "error");
        row("three pads", "Zg===", std_, "error");
        row("pads only", "====", std_, "error");
        row("single pad", "=", std_, "error");
        row("pad on full group", "Zm9vYmFy=", std_, "error");
        row("one pad where two are due", "Zg=", std_, "error");
        row("two pads where one is due", "Zm8==", std_, "error");
        // A lone character carries 6 bits, too few for one byte, so a length of 4n + 1 can never
        // be valid. The five-character rows test the same rule after a full group.
        row("one char", "Z", std_, "error");
        row("five chars", "Zm9vY", std_, "error");
        row("five chars padded", "Zm9vY===", std_, "error");
    }
    void base64Decode()
    {
        QFETCH(QString, text);
        QFETCH(Base64Alphabet, alphabet);
        QFETCH(QString, expected);
        QByteArray latin = text.toLatin1();
        // The length of 5 takes in the zero byte. Without this replacement the decoder would see
        // valid text and return 666f6f instead of throwing.
        if (QByteArray(QTest::currentDataTag()) == "zero byte")
            latin = QByteArray("Zm9v\0", 5);
        else if (QByteArray(QTest::currentDataTag()) == "non-ASCII")
            latin = QByteArray("Zm9v\xc3\xa9");
        const std::string_view input(latin.constData(), size_t(latin.size()));
        // Both outcomes are compared with the same column: a decode that succeeds on an "error"
        // row fails the first comparison, and a FormatError on a valid row fails the second.
        try {
            const QByteArray decoded = kr::crypto::base64Decode(input, alphabet);
            QCOMPARE(QString::fromLatin1(decoded.toHex()), expected);
        } catch (const kr::FormatError &) {
            QCOMPARE(QString("error"), expected);
        }
    }

    // Every length, both alphabets, padded and not; the standard form agrees
    // with Qt's own encoder.
    void base64RoundTrips()
    {
        // Consecutive sizes cover all three remainders modulo 3, and so endings with no, one and
        // two padding characters, as well as the empty input.
        for (int size = 0; size <= 300; ++size) {
            const QByteArray data = randomPayload(size);
            const std::string standard = kr::crypto::base64Encode(data);
            QCOMPARE(QByteArray::fromStdString(standard), data.toBase64());
            QCOMPARE(kr::crypto::base64Decode(standard), data);
            const std::string url = kr::crypto::base64Encode(data, Base64Alphabet::urlSafe, false);
            QCOMPARE(QByteArray::fromStdString(url),
                     data.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
            QCOMPARE(kr::crypto::base64Decode(url, Base64Alphabet::urlSafe), data);
            const std::string urlPadded = kr::crypto::base64Encode(data, Base64Alphabet::urlSafe, true);
            QCOMPARE(kr::crypto::base64Decode(urlPadded, Base64Alphabet::urlSafe), data);
            const std::string unpadded = kr::crypto::base64Encode(data, Base64Alphabet::standard, false);
            QCOMPARE(kr::crypto::base64Decode(unpadded), data);
        }
    }

    void randomBytesLengths_data()
    {
        QTest::addColumn<int>("count");
        for (int count : {0, 1, 12, 16, 32, 33, 1000, 65536})
            QTest::addRow("%d", count) << count;
    }
    void randomBytesLengths()
    {
        QFETCH(int, count);
        QCOMPARE(randomBytes(count).size(), count);
    }

    void randomBytesDoNotRepeat()
    {
        QSet<QByteArray> seen;
        for (int i = 0; i < 200; ++i) {
            const QByteArray bytes = randomBytes(16);
            // Sixteen zero bytes by chance have odds of 1 in 2^128, so a hit means that the buffer
            // was not filled.
            QVERIFY(!allZero(bytes));
            QVERIFY2(!seen.contains(bytes), "a 16-byte draw repeated");
            seen.insert(bytes);
        }
        // Every byte value turns up in a large draw.
        const QByteArray big = randomBytes(1 << 16);
        // With 65536 bytes each value is expected about 256 times, so a missing one points to a
        // fault in the source rather than bad luck.
        QSet<char> values(big.begin(), big.end());
        QCOMPARE(values.size(), 256);
    }

    void constantTimeEqualsComparesWholeTexts_data()
    {
        QTest::addColumn<QByteArray>("a");
        QTest::addColumn<QByteArray>("b");
        QTest::addColumn<bool>("equal");
        QTest::newRow("same") << QByteArray("s3cret-token") << QByteArray("s3cret-token") << true;
        QTest::newRow("both empty") << QByteArray() << QByteArray() << true;
        QTest::newRow("last byte differs") << QByteArray("s3cret-token") << QByteArray("s3cret-tokem") << false;
        QTest::newRow("first byte differs") << QByteArray("s3cret-token") << QByteArray("t3cret-token") << false;
        QTest::newRow("prefix") << QByteArray("s3cret") << QByteArray("s3cret-token") << false;
        QTest::newRow("one empty") << QByteArray() << QByteArray("x") << false;
        // The texts differ only after the zero byte. A comparison that stopped there, as C string
        // functions do, would call them equal.
        QTest::newRow("embedded zero") << QByteArray("a\0b", 3) << QByteArray("a\0c", 3) << false;
    }
    void constantTimeEqualsComparesWholeTexts()
    {
        QFETCH(QByteArray, a);
        QFETCH(QByteArray, b);
        QFETCH(bool, equal);
        QCOMPARE(kr::crypto::constantTimeEquals(std::string_view(a.constData(), size_t(a.size())),
                                            std::string_view(b.constData(), size_t(b.size()))),
                 equal);
    }

    void wipeZeroesInPlace()
    {
        QByteArray secret("correct horse battery staple");
        const qsizetype size = secret.size();
        const char *before = secret.constData();
        wipe(secret);
        QCOMPARE(secret.size(), size);
        // An unchanged address shows that the original storage was overwritten, not swapped for a
        // fresh zeroed array with the secret left behind.
        QCOMPARE(secret.constData(), before);
        QVERIFY(allZero(secret));

        // A copy that shares the bytes is left to its own holder.
        QByteArray original("shared key");
        // The assignment only shares the bytes. Wiping the copy must detach it first, or the
        // original would be zeroed as well.
        QByteArray copy = original;
        wipe(copy);
        QVERIFY(allZero(copy));
        QCOMPARE(original, QByteArray("shared key"));

        // At 100 characters the text is too long for the string's internal buffer, so this
        // exercises heap storage.
        std::string text(100, 'k');
        const char *textBefore = text.data();
        wipe(text);
        QCOMPARE(text.size(), size_t(100));
        QCOMPARE(text.data(), textBefore);
        QVERIFY(std::all_of(text.begin(), text.end(), [](char c) { return c == 0; }));

        QByteArray empty;
        wipe(empty);
        QVERIFY(empty.isEmpty());
    }

    void secureBufferZeroesItsBytes()
    {
#ifdef KR_OWN_ALLOCATOR
        QSKIP("The sanitizer owns the allocator.");
#endif
        // The trailing 1 guarantees a nonzero byte whatever the random part holds, so the zero
        // check cannot pass on an untouched buffer.
        const QByteArray material = randomPayload(48) + QByteArray(1, '\x01');
        // When it dies.
        {
            // The pointer and size constructor makes a deep copy, so the buffer does not start out
            // sharing storage with material. The optional allows destruction at a chosen point,
            // with the flags read right after it.
            std::optional<SecureBuffer> buffer(std::in_place, QByteArray(material.constData(), material.size()));
            QCOMPARE(QByteArray(buffer->data(), buffer->size()), material);
            watch(buffer->data(), buffer->size());
            buffer.reset();
            QVERIFY(watchedFreed);
            QVERIFY(watchedWasZero);
        }
        // When it is given other bytes.
        {
            SecureBuffer target(QByteArray(material.constData(), material.size()));
            watch(target.data(), target.size());
            // The old block must be zeroed and released by the end of this statement, when the
            // temporary is gone too, while the new contents stay readable.
            target = SecureBuffer(QByteArray("other"));
            QVERIFY(watchedFreed);
            QVERIFY(watchedWasZero);
            QCOMPARE(QByteArray(target.data(), target.size()), QByteArray("other"));
        }
        // When it is cleared.
        {
            SecureBuffer buffer(QByteArray(material.constData(), material.size()));
            watch(buffer.data(), buffer.size());
            buffer.clear();
            QVERIFY(buffer.isEmpty());
            QVERIFY(watchedFreed);
            QVERIFY(watchedWasZero);
        }
        // Disarms the hook, so that frees in later tests are not examined.
        watchedBytes = nullptr;
    }

    void secureBufferOwnsItsBytes()
    {
        QByteArray caller("caller's copy");
        SecureBuffer buffer(caller);
        // The caller still holds its array, so sharing storage would let a write or wipe on one
        // side reach the other. Different addresses, and the write to the first byte below, show
        // that the buffer has its own copy.
        QVERIFY(buffer.data() != caller.constData());
        buffer.data()[0] = 'X';
        QCOMPARE(caller, QByteArray("caller's copy"));

        SecureBuffer moved(std::move(buffer));
        // A moved-from buffer must be empty, so that the bytes have a single owner.
        QVERIFY(buffer.isEmpty());
        QCOMPARE(buffer.size(), 0);
        QCOMPARE(moved.view(), QByteArrayView("Xaller's copy"));

        // Construction from a number gives that many zero bytes, ready to be filled through the
        // pointer.
        SecureBuffer sized(32);
        QCOMPARE(sized.size(), 32);
        QVERIFY(std::all_of(sized.bytes(), sized.bytes() + 32, [](unsigned char c) { return c == 0; }));
    }
};

// Supplies main() with a QCoreApplication, so the tests run without a display.
QTEST_GUILESS_MAIN(CryptoTest)
#include "tst_crypto.moc"
