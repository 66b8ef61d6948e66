#pragma once
// The fonts the application ships: DM Sans in the weights the screens use,
// the Material icon font whose ligatures ("mail", "refresh") draw icons, and
// the country flags of a colour emoji font.

#include <QString>

namespace kr {

// Adds the bundled fonts to the application's font database once per
// process. True when DM Sans is available afterwards; without it Qt falls
// back to the platform's sans-serif font.
bool loadApplicationFonts();

QString iconFontFamilyName();
// The family of the bundled flags, for text that is only a flag.
QString emojiFontFamilyName();

} // namespace kr
