// Large blocks the heap has no room for are mapped on their own and given
// back to the system when freed, also after the process has freed a block
// larger than they are; smaller ones stay in the heap.

#include "platform/process_memory.h"
#include "support/instrumented.h"

#include <QTest>

#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

using namespace kr;

namespace {

// Keeps the compiler from dropping an allocation nobody reads.
void *volatile held = nullptr;

void *touched(size_t bytes)
{
    void *block = std::malloc(bytes);
    std::memset(block, 1, bytes);
    held = block;
    return block;
}

#if defined(__GLIBC__)
// The bytes of blocks the heap has mapped on their own.
size_t mappedBytes()
{
    return mallinfo2().hblkhd;
}
#endif

} // namespace

class TestProcessMemory : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
#if !defined(__GLIBC__)
        QSKIP("the setting is made for the GNU C library only");
#endif
        if (kr::test::instrumented)
            QSKIP("the sanitizer's allocator takes the place of the library's");
        returnLargeBlocksToSystem();
    }

    void largeBlocksAreMappedAndGivenBack_data()
    {
        QTest::addColumn<size_t>("bytes");
        QTest::addColumn<bool>("mapped");
        QTest::newRow("half the bound") << size_t(kLargeBlockBytes / 2) << false;
        QTest::newRow("a long list's table") << size_t(8) * 1024 * 1024 << true;
        QTest::newRow("just below the block freed before") << size_t(15) * 1024 * 1024 << true;
    }
    void largeBlocksAreMappedAndGivenBack()
    {
#if defined(__GLIBC__)
        QFETCH(size_t, bytes);
        QFETCH(bool, mapped);
        // A larger block freed first: left to itself, the library would
        // raise its bound to that block's size.
        std::free(touched(size_t(16) << 20));
        const size_t before = mappedBytes();
        void *block = touched(bytes);
        const size_t during = mappedBytes();
        std::free(block);
        QCOMPARE(during >= before + bytes, mapped);
        // Freed, it is unmapped again.
        QCOMPARE(mappedBytes(), before);
#endif
    }
};

QTEST_GUILESS_MAIN(TestProcessMemory)
#include "tst_process_memory.moc"
