/*
 * Cuts a name into words and takes whole graphemes from them, so that an accent or a joined emoji
 * is not split.
 */
#include "ui/initials.h"

#include <QRegularExpression>
#include <QStringList>
#include <QTextBoundaryFinder>

namespace kr {

namespace {

// The first `count` user-perceived characters of `word`.
QString leadingCharacters(const QString &word, int count)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, word);
    qsizetype end = 0;
    for (int i = 0; i < count; ++i) {
        const qsizetype next = finder.toNextBoundary();
        // A word shorter than `count` is used whole.
        if (next < 0)
            break;
        end = next;
    }
    return word.left(end);
}

} // namespace

QString nameInitials(const QString &name, int oneWordCharacters)
{
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    const QStringList words = name.split(blanks, Qt::SkipEmptyParts);
    if (words.isEmpty())
        return {};
    if (words.size() == 1)
        return leadingCharacters(words.front(), oneWordCharacters).toUpper();
    // Words between the first and last are ignored: "anna maria berg" gives "AB", while "anna"
    // alone with two characters gives "AN".
    return (leadingCharacters(words.front(), 1) + leadingCharacters(words.back(), 1)).toUpper();
}

} // namespace kr
