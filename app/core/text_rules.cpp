/*
 * Judges and tidies short UTF-8 texts by code point. A text is decoded through QString into
 * UTF-32, the two predicates classify single code points, and a changed text is encoded back to
 * UTF-8. Tab and newline are both control characters and white space, so a control check gives
 * another answer after normalizing: "a\nb" holds a control character, its normalized form "a b"
 * does not.
 */
#include "core/text_rules.h"

#include <QList>
#include <QString>
#include <QTextBoundaryFinder>

namespace kr::text {
namespace {

QString fromUtf8(std::string_view utf8)
{
    return QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
}

std::string toUtf8(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), size_t(bytes.size()));
}

} // namespace

bool isControlCodePoint(char32_t c)
{
    return c <= 31 || (c >= 127 && c <= 159);
}

bool isWhiteSpace(char32_t c)
{
    switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D: case 0x0020:
    case 0x00A0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000: case 0xFEFF:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

bool containsControlCharacter(std::string_view utf8)
{
    for (const uint c : fromUtf8(utf8).toUcs4())
        if (isControlCodePoint(c))
            return true;
    return false;
}

std::string trimWhiteSpace(std::string_view utf8)
{
    const QList<uint> points = fromUtf8(utf8).toUcs4();
    qsizetype begin = 0;
    qsizetype end = points.size();
    while (begin < end && isWhiteSpace(points[begin]))
        ++begin;
    while (end > begin && isWhiteSpace(points[end - 1]))
        --end;
    const QList<uint> kept = points.mid(begin, end - begin);
    return toUtf8(QString::fromUcs4(reinterpret_cast<const char32_t *>(kept.constData()), kept.size()));
}

std::string normalizeWhiteSpace(std::string_view utf8)
{
    QString out;
    bool pendingSpace = false;
    for (const uint c : fromUtf8(utf8).toUcs4()) {
        if (isWhiteSpace(c)) {
            // A space is owed only once something was written, which drops leading white space;
            // one still owed at the end is never written. " \t a  b " thus gives "a b".
            pendingSpace = !out.isEmpty();
            continue;
        }
        if (pendingSpace)
            out += QLatin1Char(' ');
        pendingSpace = false;
        const char32_t point = c;
        out += QString::fromUcs4(&point, 1);
    }
    return toUtf8(out);
}

int codePointCount(std::string_view utf8)
{
    return int(fromUtf8(utf8).toUcs4().size());
}

// Each boundary reached after the start closes one cluster, so the boundaries are the count: "e"
// followed by U+0301 is one here but two in codePointCount.
int graphemeCount(std::string_view utf8)
{
    const QString text = fromUtf8(utf8);
    if (text.isEmpty())
        return 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

} // namespace kr::text
