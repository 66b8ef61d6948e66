/*
 * Registers the font files from the application's resources and names the families that text asks
 * for. The first call of loadApplicationFonts needs a QGuiApplication, since the font database
 * cannot be used without one.
 */
#include "ui/fonts.h"

#include <QFontDatabase>
#include <QStringList>

namespace kr {

namespace {

const char *const fontFiles[] = {
    ":/assets/fonts/DMSans_400Regular.ttf", ":/assets/fonts/DMSans_500Medium.ttf",
    ":/assets/fonts/DMSans_600SemiBold.ttf", ":/assets/fonts/DMSans_700Bold.ttf",
    ":/assets/fonts/DMSans_800ExtraBold.ttf", ":/assets/fonts/MaterialIcons-Regular.ttf",
    // Flags in colour where the system has no emoji font of its own.
    ":/assets/fonts/NotoColorEmoji-Flags.ttf",
};

bool addFonts()
{
    bool dmSans = false;
    for (const char *file : fontFiles) {
        const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(file));
        // One missing file costs only its own weight or symbols: the rest are still added.
        if (id < 0) {
            qWarning("The font %s could not be loaded.", file);
            continue;
        }
        if (QFontDatabase::applicationFontFamilies(id).contains(QStringLiteral("DM Sans")))
            dmSans = true;
    }
    return dmSans;
}

} // namespace

bool loadApplicationFonts()
{
    // The static keeps the first outcome, so a failure is remembered too and later calls do not
    // try again.
    static const bool loaded = addFonts();
    return loaded;
}

QString emojiFontFamilyName()
{
    return QStringLiteral("Noto Color Emoji");
}

QString iconFontFamilyName()
{
    return QStringLiteral("Material Icons");
}

} // namespace kr
