// SQLite's file format, read for what it still holds: the 100-byte header,
// table b-tree pages (interior 5, leaf 13), overflow chains, the record
// format and the write-ahead log's frames with their checksums. Index pages
// are passed over: the tables hold everything a store needs back.

#include "data/sqlite_pages.h"

#include <QByteArray>
#include <QFile>

#include <algorithm>
#include <bit>
#include <cstring>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <sqlite3.h>

namespace kr::sqlite_pages {

namespace {

// Recovers the rows of wanted tables straight from a database file's bytes, without opening the
// file through SQLite. Pages maps the file, lays the committed log frames over it and hands out
// pages by number; Reader walks trees over those pages and turns leaf cells into rows. Reader's
// set of claimed pages links the steps: free pages are claimed first, then the schema tree, then
// the wanted tables' trees, and only afterwards are the unclaimed leaves collected as strays.
// Strays are matched to a table by the shape of their rows, and a row reached through its tree
// takes precedence over a stray with the same rowid.
constexpr uint8_t kInteriorIndex = 2;
constexpr uint8_t kInteriorTable = 5;
constexpr uint8_t kLeafIndex = 10;
constexpr uint8_t kLeafTable = 13;
constexpr size_t kHeaderBytes = 100;
// The length is given because the magic includes its closing NUL: 15 characters plus one make the
// 16 bytes compared. Built from the pointer alone, the view would end before the NUL.
constexpr std::string_view kMagic{"SQLite format 3\0", 16};

uint16_t be16(const uint8_t *p)
{
    return uint16_t((p[0] << 8) | p[1]);
}

uint32_t be32(const uint8_t *p)
{
    // Widened before shifting: a byte of 0x80 or more shifted left by 24 would not fit a signed
    // int.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

uint32_t le32(const uint8_t *p)
{
    return (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | uint32_t(p[0]);
}

// A varint at p; the bytes it takes, 0 when it runs past `end`.
size_t readVarint(const uint8_t *p, const uint8_t *end, uint64_t &value)
{
    // Seven bits per byte, high bit set while more follow. The bytes 81 00 give 1, then (1 << 7) |
    // 0 = 128, and the result is 2 bytes used.
    value = 0;
    for (size_t i = 0; i < 9; ++i) {
        if (p + i >= end)
            return 0;
        // The ninth byte gives all eight of its bits and has no continuation flag: 8 * 7 + 8 = 64
        // bits fill the value exactly.
        if (i == 8) {
            value = (value << 8) | p[i];
            return 9;
        }
        value = (value << 7) | (p[i] & 0x7f);
        if (!(p[i] & 0x80))
            return i + 1;
    }
    return 0;
}

bool validPageSize(uint32_t size)
{
    return size >= 512 && size <= 65536 && std::has_single_bit(size);
}

// The pages of a file and of its write-ahead log's committed frames.
class Pages {
public:
    // The order matters: the header sets the page size, the log is checked against it or supplies
    // it when the header is unreadable, and guessing comes last. If all three fail, the page size
    // and count stay 0 and no page can be read.
    explicit Pages(const std::string &path) : _file(QString::fromStdString(path))
    {
        if (_file.open(QIODevice::ReadOnly) && _file.size() > 0)
            _bytes = _file.map(0, _file.size());
        // The size stays 0 unless the mapping succeeded, so the size checks in readHeader and
        // guessPageSize also keep them from touching a null pointer.
        if (_bytes)
            _size = size_t(_file.size());
        readHeader();
        readLog(path + "-wal");
        if (!_pageSize)
            guessPageSize();
        if (!_pageSize)
            return;
        // The reserved bytes at the end of a page hold no b-tree content; cell offsets and
        // overflow sizes are worked out from the usable part. Without a readable header the
        // reserve counts as 0.
        _usable = _pageSize - _reserved;
        _count = uint32_t(_size / _pageSize);
        // Pages appended by a commit may so far exist only in the log, beyond the end of the main
        // file, so the highest logged number can raise the count.
        for (const auto &[number, frame] : _logged)
            _count = std::max(_count, number);
    }

    uint32_t count() const { return _count; }
    size_t usable() const { return _usable; }
    bool headerRead() const { return _headerRead; }
    uint32_t freelistTrunk() const { return _freelistTrunk; }

    // The page's bytes (usable() of them), none when the file lacks it.
    const uint8_t *page(uint32_t number) const
    {
        if (number == 0 || number > _count)
            return nullptr;
        // The log comes first: its committed copy is newer than the one in the main file.
        if (const auto logged = _logged.find(number); logged != _logged.end())
            return reinterpret_cast<const uint8_t *>(_log.constData()) + logged->second;
        const size_t offset = size_t(number - 1) * _pageSize;
        // The count may have been raised by the log, so a number within it can still lie past the
        // end of the main file.
        if (!_bytes || offset + _pageSize > _size)
            return nullptr;
        return _bytes + offset;
    }

private:
    void readHeader()
    {
        if (_size < kHeaderBytes || std::memcmp(_bytes, kMagic.data(), kMagic.size()) != 0)
            return;
        uint32_t size = be16(_bytes + 16);
        // 65536 does not fit the 16-bit field, so the format writes it as 1.
        if (size == 1)
            size = 65536;
        // A header that fails here is treated as unread as a whole: no page size, reserve or
        // freelist is taken from it.
        if (!validPageSize(size) || _bytes[20] >= 64)
            return;
        _pageSize = size;
        _reserved = _bytes[20];
        _freelistTrunk = be32(_bytes + 32);
        _headerRead = true;
    }

    // Frames count from the log's header up to the last commit whose
    // checksums and salts hold; later frames were never committed.
    void readLog(const std::string &path)
    {
        QFile file(QString::fromStdString(path));
        if (!file.open(QIODevice::ReadOnly) || file.size() < 32)
            return;
        _log = file.readAll();
        const auto *log = reinterpret_cast<const uint8_t *>(_log.constData());
        const uint32_t magic = be32(log);
        if (magic != 0x377f0682 && magic != 0x377f0683)
            return;
        // The low bit of the magic chooses the byte order in which the checksum reads its input
        // words. The stored checksums and the other fields are big-endian either way.
        const bool bigEndian = magic & 1;
        const uint32_t size = be32(log + 8);
        if (!validPageSize(size) || (_pageSize && size != _pageSize))
            return;
        uint32_t s0 = 0;
        uint32_t s1 = 0;
        // The two sums run on from the log's header through each frame, so a frame's checksum
        // depends on everything before it. Frames must therefore be summed in file order, with
        // none skipped.
        const auto sum = [&](const uint8_t *p, size_t bytes) {
            for (size_t i = 0; i + 8 <= bytes; i += 8) {
                s0 += (bigEndian ? be32(p + i) : le32(p + i)) + s1;
                s1 += (bigEndian ? be32(p + i + 4) : le32(p + i + 4)) + s0;
            }
        };
        sum(log, 24);
        if (s0 != be32(log + 24) || s1 != be32(log + 28))
            return;
        const uint32_t salt1 = be32(log + 16);
        const uint32_t salt2 = be32(log + 20);
        std::map<uint32_t, size_t> pending;
        // A frame is a 24-byte header and one page. With 4096-byte pages a frame takes 4120 bytes:
        // the first begins at 32, the second at 4152, and the second's page content at 4176.
        const size_t frameBytes = 24 + size_t(size);
        for (size_t at = 32; at + frameBytes <= size_t(_log.size()); at += frameBytes) {
            const uint8_t *frame = log + at;
            // Frames left over from an earlier use of the log carry other salts; the current run
            // of frames ends where they begin.
            if (be32(frame + 8) != salt1 || be32(frame + 12) != salt2)
                break;
            // Only the first 8 bytes of the frame header, the page number and the commit field,
            // are summed, then the page. The salts are compared above instead.
            sum(frame, 8);
            sum(frame + 24, size);
            if (s0 != be32(frame + 16) || s1 != be32(frame + 20))
                break;
            pending[be32(frame)] = at + 24;
            // A non-zero commit field closes a transaction. Until then its pages wait in
            // `pending`, so a transaction cut off part way leaves no trace in `_logged`; a later
            // commit of the same page replaces the earlier offset.
            if (be32(frame + 4) != 0) {
                for (const auto &[number, offset] : pending)
                    _logged[number] = offset;
                pending.clear();
            }
        }
        // The log's page size is adopted only when the header gave none and at least one commit
        // was found; otherwise guessing still gets its turn.
        if (!_pageSize && !_logged.empty())
            _pageSize = size;
    }

    // A file whose header is gone: the page size under which most of its
    // first pages read as b-tree pages.
    void guessPageSize()
    {
        int best = 0;
        for (uint32_t size = 512; size <= 65536; size *= 2) {
            int score = 0;
            for (size_t offset = 0; offset + size <= _size && offset / size < 64; offset += size) {
                // Page 1 starts with the file header, so its b-tree header sits 100 bytes in.
                const uint8_t *p = _bytes + offset + (offset == 0 ? kHeaderBytes : 0);
                const uint8_t type = p[0];
                if (type != kInteriorIndex && type != kInteriorTable && type != kLeafIndex && type != kLeafTable)
                    continue;
                const size_t header = type == kInteriorIndex || type == kInteriorTable ? 12 : 8;
                const size_t cells = be16(p + 3);
                const size_t content = be16(p + 5);
                // The cell content must begin after the pointer array and inside the page. A leaf
                // with 10 cells and content from 4000 passes at size 4096 (8 + 20 = 28 <= 4000 <
                // 4096) but fails at 512, which keeps sizes that are too small from scoring on it.
                if (cells > 0 && header + 2 * cells <= size && content < size && content >= header + 2 * cells)
                    ++score;
            }
            // Strictly greater, so on a tie the smaller size stays. When no page scores at any
            // size, the page size remains 0.
            if (score > best) {
                best = score;
                _pageSize = size;
            }
        }
    }

    QFile _file;
    const uint8_t *_bytes = nullptr;
    size_t _size = 0;
    QByteArray _log;
    std::map<uint32_t, size_t> _logged; // page -> offset of its newest committed copy in _log
    uint32_t _pageSize = 0;
    uint32_t _reserved = 0;
    size_t _usable = 0;
    uint32_t _count = 0;
    uint32_t _freelistTrunk = 0;
    bool _headerRead = false;
};

struct PageHeader {
    uint8_t type = 0;
    size_t cells = 0;
    size_t pointers = 0; // offset of the cell pointer array
    // The child to the right of all cells; set on interior pages only, 0 on leaves.
    uint32_t rightmost = 0;
};

// Gives a header only for the four b-tree types and only when the whole pointer array lies within
// the usable bytes, so callers may read the array without further checks. The cell offsets in it
// are unchecked, and they count from the start of the page, on page 1 too.
std::optional<PageHeader> headerOf(uint32_t number, const uint8_t *page, size_t usable)
{
    const size_t at = number == 1 ? kHeaderBytes : 0;
    if (at + 12 > usable)
        return std::nullopt;
    PageHeader header;
    header.type = page[at];
    const bool interior = header.type == kInteriorIndex || header.type == kInteriorTable;
    if (!interior && header.type != kLeafIndex && header.type != kLeafTable)
        return std::nullopt;
    header.cells = be16(page + at + 3);
    header.pointers = at + (interior ? 12 : 8);
    if (header.pointers + 2 * header.cells > usable)
        return std::nullopt;
    if (interior)
        header.rightmost = be32(page + at + 8);
    return header;
}

// The values of a record, none when it does not decode.
std::optional<std::vector<SqlValue>> decodeRecord(const std::string &payload)
{
    const auto *begin = reinterpret_cast<const uint8_t *>(payload.data());
    const auto *end = begin + payload.size();
    uint64_t headerSize = 0;
    size_t used = readVarint(begin, end, headerSize);
    // The header size counts its own varint, so it can't be smaller than the bytes just read. The
    // payload 03 01 0F 2A 68 has a 3-byte header with types 1 and 15, then 2A as the integer 42
    // and 68 as the one-character text "h".
    if (!used || headerSize < used || headerSize > payload.size())
        return std::nullopt;
    std::vector<uint64_t> types;
    const uint8_t *p = begin + used;
    while (p < begin + headerSize) {
        uint64_t type = 0;
        // Bounded by the header's end, not the payload's, so a type cut off there fails the record
        // instead of running into the values.
        const size_t n = readVarint(p, begin + headerSize, type);
        if (!n)
            return std::nullopt;
        types.push_back(type);
        p += n;
    }
    std::vector<SqlValue> values;
    values.reserve(types.size());
    const uint8_t *value = begin + headerSize;
    for (const uint64_t type : types) {
        if (type == 0) {
            values.emplace_back(nullptr);
        } else if (type <= 6) {
            static constexpr size_t widths[] = {0, 1, 2, 3, 4, 6, 8};
            const size_t width = widths[type];
            if (size_t(end - value) < width)
                return std::nullopt;
            // Starting from all ones carries the sign of a short integer: the single byte FE gives
            // -2, not 254. At width 8 the fill is shifted out completely.
            uint64_t bits = (value[0] & 0x80) ? ~uint64_t(0) : 0;
            for (size_t i = 0; i < width; ++i)
                bits = (bits << 8) | value[i];
            values.emplace_back(int64_t(bits));
            value += width;
        } else if (type == 7) {
            if (end - value < 8)
                return std::nullopt;
            uint64_t bits = 0;
            for (size_t i = 0; i < 8; ++i)
                bits = (bits << 8) | value[i];
            values.emplace_back(std::bit_cast<double>(bits));
            value += 8;
        } else if (type == 8 || type == 9) {
            // Types 8 and 9 are the constants 0 and 1 and take no bytes in the body.
            values.emplace_back(int64_t(type - 8));
        } else if (type >= 12) {
            // Even types are blobs and odd ones text; the length follows from the type. Both 16
            // and 17 mean 2 bytes, the first as a blob, the second as text.
            const uint64_t length = (type - 12) / 2;
            if (uint64_t(end - value) < length)
                return std::nullopt;
            if (type % 2 == 0)
                values.emplace_back(QByteArray(reinterpret_cast<const char *>(value), qsizetype(length)));
            else
                values.emplace_back(std::string(reinterpret_cast<const char *>(value), size_t(length)));
            value += length;
        } else {
            // Types 10 and 11 stand for no stored value, so the record is given up.
            return std::nullopt;
        }
    }
    return values;
}

struct Cell {
    int64_t rowid = 0;
    std::vector<SqlValue> values;
};

// Reads the file's table pages and keeps what each holds.
class Reader {
public:
    // Keeps a reference: the Pages must outlive the reader.
    explicit Reader(const Pages &pages) : _pages(pages) {}

    // The free pages: no table's row lives there.
    void noteFreelist()
    {
        uint32_t trunk = _pages.freelistTrunk();
        std::set<uint32_t> seen;
        // `seen` ends the walk if the trunk pages form a loop; a trunk number of 0 is the regular
        // end.
        while (trunk && seen.insert(trunk).second) {
            const uint8_t *page = _pages.page(trunk);
            if (!page)
                return;
            _claimed.insert(trunk);
            // A trunk page holds the next trunk, a leaf count and then the leaf numbers, 4 bytes
            // each. The count is capped at what fits: with 4096 usable bytes, 4096 / 4 - 2 = 1022.
            const size_t leaves = std::min<size_t>(be32(page + 4), _pages.usable() / 4 - 2);
            for (size_t i = 0; i < leaves; ++i)
                _claimed.insert(be32(page + 8 + 4 * i));
            trunk = be32(page);
        }
    }

    // The rows of the tree at `root`; its pages are claimed.
    void walkTree(uint32_t root, std::vector<Cell> &rows, int64_t &badCells, int64_t &badPages)
    {
        std::vector<uint32_t> stack{root};
        while (!stack.empty()) {
            const uint32_t number = stack.back();
            stack.pop_back();
            // Claiming before reading makes each page count once, which also ends loops in damaged
            // trees. A page already claimed, by the freelist or another tree, is skipped without
            // being counted as bad.
            if (!_claimed.insert(number).second)
                continue;
            const uint8_t *page = _pages.page(number);
            const auto header = page ? headerOf(number, page, _pages.usable()) : std::nullopt;
            if (!header || (header->type != kInteriorTable && header->type != kLeafTable)) {
                ++badPages;
                continue;
            }
            if (header->type == kLeafTable) {
                leafCells(number, page, *header, rows, badCells);
                continue;
            }
            for (size_t i = 0; i < header->cells; ++i) {
                // An interior cell begins with the page number of its left child; the key after it
                // is not needed to visit everything.
                const size_t offset = be16(page + header->pointers + 2 * i);
                if (offset + 4 <= _pages.usable())
                    stack.push_back(be32(page + offset));
                else
                    ++badPages;
            }
            // Pushed last and so visited first: rows don't come out in rowid order.
            stack.push_back(header->rightmost);
        }
    }

    // The leaf pages no tree led to, in page order.
    std::vector<uint32_t> strayLeaves() const
    {
        std::vector<uint32_t> leaves;
        // Leaves of tables whose trees were not walked count as strays too, so this must run after
        // the walks whose pages should be left out.
        for (uint32_t number = 1; number <= _pages.count(); ++number) {
            if (_claimed.contains(number))
                continue;
            const uint8_t *page = _pages.page(number);
            const auto header = page ? headerOf(number, page, _pages.usable()) : std::nullopt;
            if (header && header->type == kLeafTable && header->cells > 0)
                leaves.push_back(number);
        }
        return leaves;
    }

    void strayCells(uint32_t number, std::vector<Cell> &rows, int64_t &badCells)
    {
        const uint8_t *page = _pages.page(number);
        // Only the header is checked here, not the page type: pass numbers that strayLeaves
        // returned.
        if (const auto header = page ? headerOf(number, page, _pages.usable()) : std::nullopt)
            leafCells(number, page, *header, rows, badCells);
    }

private:
    void leafCells(uint32_t number, const uint8_t *page, const PageHeader &header, std::vector<Cell> &rows,
                   int64_t &badCells)
    {
        const size_t usable = _pages.usable();
        const size_t contentFrom = header.pointers + 2 * header.cells;
        for (size_t i = 0; i < header.cells; ++i) {
            const size_t offset = be16(page + header.pointers + 2 * i);
            std::optional<Cell> cell;
            // An offset inside the header or pointer array can't be a cell. A bad cell is counted
            // and passed over; the others on the page are still read.
            if (offset >= contentFrom && offset < usable)
                cell = leafCell(number, page, offset);
            if (cell)
                rows.push_back(std::move(*cell));
            else
                ++badCells;
        }
    }

    std::optional<Cell> leafCell(uint32_t number, const uint8_t *page, size_t offset)
    {
        const size_t usable = _pages.usable();
        const uint8_t *end = page + usable;
        const uint8_t *p = page + offset;
        uint64_t payloadSize = 0;
        uint64_t rowid = 0;
        size_t n = readVarint(p, end, payloadSize);
        if (!n)
            return std::nullopt;
        p += n;
        n = readVarint(p, end, rowid);
        if (!n)
            return std::nullopt;
        p += n;
        if (payloadSize > uint64_t(1) << 30)
            return std::nullopt;
        // SQLite's rule for how much of a payload stays on the leaf. With 4096 usable bytes the
        // most is 4061 and the least 489. A payload of 5000 keeps 489 + 4511 % 4092 = 908 bytes,
        // leaving exactly one full overflow page of 4092. For 4500 the formula gives 4500, over
        // the most, so 489 stay and 4011 spill.
        const size_t maxLocal = usable - 35;
        size_t local = size_t(payloadSize);
        if (payloadSize > maxLocal) {
            const size_t minLocal = (usable - 12) * 32 / 255 - 23;
            local = minLocal + size_t((payloadSize - minLocal) % (usable - 4));
            if (local > maxLocal)
                local = minLocal;
        }
        const bool overflows = local < payloadSize;
        // An overflowing cell also needs room for the 4-byte number of its first overflow page,
        // which follows the local part.
        if (size_t(end - p) < local + (overflows ? 4 : 0))
            return std::nullopt;
        std::string payload(reinterpret_cast<const char *>(p), local);
        if (overflows) {
            uint32_t next = be32(p + local);
            std::set<uint32_t> chain{number};
            while (payload.size() < payloadSize) {
                // A page met twice, the leaf itself, page 0 or a missing page breaks the chain,
                // and the whole cell counts as unreadable rather than giving a shortened row.
                const uint8_t *overflow = chain.insert(next).second ? _pages.page(next) : nullptr;
                if (!overflow)
                    return std::nullopt;
                // Overflow pages hold raw payload that could look like a leaf; claiming them keeps
                // them out of the strays.
                _claimed.insert(next);
                // The last overflow page is used only up to the payload's declared size; the rest
                // of it is not part of the row.
                const size_t take = std::min<size_t>(usable - 4, size_t(payloadSize) - payload.size());
                payload.append(reinterpret_cast<const char *>(overflow + 4), take);
                next = be32(overflow);
            }
        }
        auto values = decodeRecord(payload);
        if (!values)
            return std::nullopt;
        return Cell{int64_t(rowid), std::move(*values)};
    }

    const Pages &_pages;
    std::unordered_set<uint32_t> _claimed;
};

// Whether a value may stand in a column: its kind agrees with the column's
// declared type, as SQLite's affinity stores values.
bool fits(const SqlValue &value, const Column &column)
{
    // SQLite stores NULL in the record for a column that names the rowid, since the key of the
    // cell already holds the value.
    if (column.integerKey)
        return std::holds_alternative<std::nullptr_t>(value);
    if (std::holds_alternative<std::nullptr_t>(value))
        return !column.notNull;
    std::string type;
    for (const char c : column.type)
        type += char(std::toupper(static_cast<unsigned char>(c)));
    // An integer column accepts a double because a number with a fraction stays a REAL there. A
    // text value makes the row not fit.
    if (type.find("INT") != std::string::npos)
        return std::holds_alternative<int64_t>(value) || std::holds_alternative<double>(value);
    if (type.find("CHAR") != std::string::npos || type.find("CLOB") != std::string::npos ||
        type.find("TEXT") != std::string::npos)
        return std::holds_alternative<std::string>(value) || std::holds_alternative<QByteArray>(value);
    // Integers are accepted because SQLite may store a whole REAL in integer form.
    if (type.find("REAL") != std::string::npos || type.find("FLOA") != std::string::npos ||
        type.find("DOUB") != std::string::npos)
        return std::holds_alternative<double>(value) || std::holds_alternative<int64_t>(value);
    return true;
}

// SQLite's affinity rules: INT first, then text, then BLOB, then REAL.
bool hasRealAffinity(const Column &column)
{
    std::string type;
    for (const char c : column.type)
        type += char(std::toupper(static_cast<unsigned char>(c)));
    // The order decides: "FLOATING POINT" contains INT and so is not REAL, while "DOUBLE
    // PRECISION" is.
    if (type.find("INT") != std::string::npos || type.find("CHAR") != std::string::npos ||
        type.find("CLOB") != std::string::npos || type.find("TEXT") != std::string::npos ||
        type.find("BLOB") != std::string::npos || type.empty())
        return false;
    return type.find("REAL") != std::string::npos || type.find("FLOA") != std::string::npos ||
           type.find("DOUB") != std::string::npos;
}

bool shapeFits(const Cell &cell, const std::vector<Column> &columns)
{
    // A record may be shorter than the table, as rows written before a column was added are, but
    // not longer.
    if (cell.values.empty() || cell.values.size() > columns.size())
        return false;
    for (size_t i = 0; i < cell.values.size(); ++i)
        if (!fits(cell.values[i], columns[i]))
            return false;
    return true;
}

// Null when the record is too short or the value is not text. The pointer is into the cell and
// lasts only as long as the cell's values do.
const std::string *textAt(const Cell &cell, size_t i)
{
    return i < cell.values.size() ? std::get_if<std::string>(&cell.values[i]) : nullptr;
}

struct SchemaTable {
    uint32_t root = 0;
    std::vector<Column> columns;
};

// The tables of the file's schema table (a table tree at page 1), or of its
// rows found as strays.
std::map<std::string, SchemaTable> schemaOf(const std::vector<Cell> &rows)
{
    // Schema rows hold type, name, table name, root page and SQL, in that order. SQLite's own
    // tables, entries without a root page and tables whose SQL columnsOf can't use are left out.
    // If a name occurs twice, the later row replaces the earlier.
    std::map<std::string, SchemaTable> tables;
    for (const auto &row : rows) {
        const std::string *type = textAt(row, 0);
        const std::string *name = textAt(row, 1);
        const std::string *sql = textAt(row, 4);
        const auto *root = row.values.size() > 3 ? std::get_if<int64_t>(&row.values[3]) : nullptr;
        if (!type || *type != "table" || !name || !sql || !root || *root <= 0 || name->starts_with("sqlite_"))
            continue;
        auto columns = columnsOf(*sql);
        if (columns)
            tables[*name] = SchemaTable{uint32_t(*root), std::move(*columns)};
    }
    return tables;
}

bool isSchemaRow(const Cell &cell)
{
    static const std::set<std::string> kinds{"table", "index", "view", "trigger"};
    const std::string *type = textAt(cell, 0);
    // The root may be NULL here although schemaOf requires a number: this test only recognises
    // schema rows, and schemaOf then picks the usable tables.
    return cell.values.size() == 5 && type && kinds.contains(*type) && textAt(cell, 1) && textAt(cell, 2) &&
           (std::holds_alternative<int64_t>(cell.values[3]) || std::holds_alternative<std::nullptr_t>(cell.values[3]));
}

} // namespace

std::optional<std::vector<Column>> columnsOf(const std::string &createSql)
{
    std::string upper;
    for (const char c : createSql)
        upper += char(std::toupper(static_cast<unsigned char>(c)));
    // A table without rowids lives in an index tree, which is not read.
    if (upper.find("WITHOUT ROWID") != std::string::npos)
        return std::nullopt;
    sqlite3 *db = nullptr;
    // The statement is run in an empty in-memory database, so SQLite itself parses the column list
    // and reports it back.
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr) != SQLITE_OK) {
        // A failed open can still leave a handle that has to be closed.
        sqlite3_close(db);
        return std::nullopt;
    }
    std::optional<std::vector<Column>> columns;
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_exec(db, createSql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT m.name, p.name, p.type, p.\"notnull\", p.pk FROM sqlite_schema m, "
                               "pragma_table_info(m.name) p WHERE m.type = 'table' ORDER BY p.cid",
                           -1, &statement, nullptr) == SQLITE_OK) {
        columns.emplace();
        int keys = 0;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            const auto text = [statement](int i) {
                const auto *value = reinterpret_cast<const char *>(sqlite3_column_text(statement, i));
                return std::string(value ? value : "");
            };
            keys += sqlite3_column_int(statement, 4) > 0 ? 1 : 0;
            columns->push_back(Column{.name = text(1),
                                      .type = text(2),
                                      .notNull = sqlite3_column_int(statement, 3) != 0,
                                      .integerKey = sqlite3_column_int(statement, 4) == 1});
        }
        // Only a lone INTEGER key names the rowid.
        for (auto &column : *columns) {
            std::string type;
            for (const char c : column.type)
                type += char(std::toupper(static_cast<unsigned char>(c)));
            // With PRIMARY KEY (a, b) column a has pk 1, but two keys are counted, so neither
            // names the rowid. The declared type must be exactly INTEGER: an INT key is an
            // ordinary column with its own stored value.
            column.integerKey = column.integerKey && keys == 1 && type == "INTEGER";
        }
        if (columns->empty())
            columns.reset();
    }
    // The statement goes first: sqlite3_close refuses a connection that still has unfinalized
    // statements.
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return columns;
}

Content read(const std::string &path, const Schema &fallback, const std::vector<std::string> &wanted)
{
    Content content;
    const Pages pages(path);
    // 480 is the least usable size the format allows; below it nothing is read, and the
    // subtractions in the cell size formulas rely on that.
    if (!pages.count() || pages.usable() < 480)
        return content;
    content.pages = pages.count();
    Reader reader(pages);
    if (pages.headerRead())
        reader.noteFreelist();

    std::vector<Cell> schemaRows;
    int64_t schemaCells = 0;
    int64_t schemaPages = 0;
    reader.walkTree(1, schemaRows, schemaCells, schemaPages);
    auto tables = schemaOf(schemaRows);
    content.ownSchema = !tables.empty();

    // The trees the schema leads to; the leaves left over are strays.
    std::map<std::string, std::vector<Cell>> reached;
    for (const auto &name : wanted) {
        auto found = tables.find(name);
        if (found == tables.end())
            continue;
        // The entry is made before the walk, so a table known to the schema appears with its
        // columns even when none of its rows can be read.
        auto &table = content.tables[name];
        for (const auto &column : found->second.columns)
            table.columns.push_back(column.name);
        reader.walkTree(found->second.root, reached[name], table.unreadableCells, table.unreadablePages);
    }
    std::vector<std::vector<Cell>> strays;
    int64_t strayBadCells = 0;
    for (const uint32_t leaf : reader.strayLeaves()) {
        strays.emplace_back();
        reader.strayCells(leaf, strays.back(), strayBadCells);
    }
    // Without a schema of its own, the schema's leaves may be among them.
    if (tables.empty()) {
        // Copied, not moved, because the leaves still take part in the shape matching below. Root
        // pages found this way are not walked; the rows of those tables come in as strays.
        for (const auto &leaf : strays)
            for (const auto &cell : leaf)
                if (isSchemaRow(cell))
                    schemaRows.push_back(cell);
        tables = schemaOf(schemaRows);
        content.ownSchema = !tables.empty();
    }
    // Shapes to tell strays by: the file's own tables (every one, so that a
    // leaf of a table not wanted is not taken for a wanted one), else a
    // fresh file's.
    std::map<std::string, std::vector<Column>> shapes;
    for (const auto &[name, table] : tables)
        shapes[name] = table.columns;
    if (shapes.empty()) {
        for (const auto &[name, columns] : fallback)
            shapes[name] = columns;
    }
    for (const auto &name : wanted) {
        // Having an entry in `content.tables` is also what lets a table receive strays below. A
        // wanted name with no known shape gets no entry.
        if (shapes.contains(name) && !content.tables.contains(name)) {
            for (const auto &column : shapes.at(name))
                content.tables[name].columns.push_back(column.name);
        }
    }
    // A stray leaf goes to the one table whose shape all its rows fit,
    // preferring a table whose rows are as long as its own.
    std::map<std::string, std::vector<Cell>> found;
    for (auto &leaf : strays) {
        std::string owner;
        int owners = 0;
        // The looser pass, which allows short rows, runs only when no table matched exactly. Rows
        // of 3 values that fit both a 3-column and a 4-column table go to the first.
        for (const bool exact : {true, false}) {
            for (const auto &[name, columns] : shapes) {
                // A leaf with no readable cells fits every shape, but it has no rows to add
                // wherever it goes.
                const bool all = std::all_of(leaf.begin(), leaf.end(), [&](const Cell &cell) {
                    return shapeFits(cell, columns) && (!exact || cell.values.size() == columns.size());
                });
                if (all) {
                    owner = name;
                    ++owners;
                }
            }
            if (owners)
                break;
        }
        // Two tables of the same shape give two owners, and the leaf is dropped rather than
        // guessed at. So is a leaf whose owner is not wanted.
        if (owners != 1 || !content.tables.contains(owner))
            continue;
        auto &cells = found[owner];
        std::move(leaf.begin(), leaf.end(), std::back_inserter(cells));
    }
    for (auto &[name, table] : content.tables) {
        // A row reached through its tree wins over a stray copy of it.
        std::unordered_set<int64_t> rowids;
        const auto &columns = tables.contains(name) ? tables.at(name).columns : shapes.at(name);
        // Tree rows come first, so they claim their rowids. Among strays with the same rowid, the
        // one on the lowest page is kept.
        for (auto *cells : {&reached[name], &found[name]}) {
            for (auto &cell : *cells) {
                if (!rowids.insert(cell.rowid).second)
                    continue;
                for (size_t i = 0; i < cell.values.size() && i < columns.size(); ++i) {
                    // The record holds NULL for this column; the rowid is its real value.
                    if (columns[i].integerKey)
                        cell.values[i] = cell.rowid;
                    // A whole REAL is stored as an integer; it reads back as a REAL.
                    else if (const auto *whole = std::get_if<int64_t>(&cell.values[i]); whole && hasRealAffinity(columns[i]))
                        cell.values[i] = double(*whole);
                }
                // Only surplus values are cut. A row shorter than the column list stays short, so
                // its values may end before the table's columns do.
                if (cell.values.size() > columns.size())
                    cell.values.resize(columns.size());
                table.rows.push_back(Row{cell.rowid, std::move(cell.values)});
            }
        }
        content.unreadablePages += table.unreadablePages;
    }
    return content;
}

} // namespace kr::sqlite_pages
