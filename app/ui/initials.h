#pragma once
// The letters an avatar shows for a person's name.

#include <QString>

namespace kr {

// The name split at runs of blanks: one word gives its first
// `oneWordCharacters` characters, more give the first characters of the
// first and the last word; upper-cased. Empty for a blank name.
QString nameInitials(const QString &name, int oneWordCharacters);

} // namespace kr
