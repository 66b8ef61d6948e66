#include "ui/theme.h"

namespace kr {

namespace {

// Tones of the tonal palettes that the brand orange seeds (neutral and
// neutral-variant palettes lean to its hue), light and dark.
ColorScheme seededScheme(bool dark)
{
    ColorScheme scheme;
    scheme.dark = dark;
    if (!dark) {
        scheme.onPrimary = QColor(0xFF, 0xFF, 0xFF);
        scheme.onError = QColor(0xFF, 0xFF, 0xFF);
        scheme.errorContainer = QColor(0xFF, 0xDA, 0xD6);
        scheme.onErrorContainer = QColor(0x41, 0x00, 0x02);
        scheme.onSurfaceVariant = QColor(0x52, 0x44, 0x3B);
        scheme.outline = QColor(0x84, 0x74, 0x6A);
        scheme.outlineVariant = QColor(0xD7, 0xC3, 0xB8);
        scheme.surfaceContainer = QColor(0xF8, 0xEF, 0xE8);
        scheme.inverseSurface = QColor(0x36, 0x2F, 0x2B);
        scheme.onInverseSurface = QColor(0xFF, 0xED, 0xE4);
    } else {
        scheme.onPrimary = QColor(0xFF, 0xFF, 0xFF);
        scheme.onError = QColor(0x69, 0x00, 0x05);
        scheme.errorContainer = QColor(0x93, 0x00, 0x0A);
        scheme.onErrorContainer = QColor(0xFF, 0xDA, 0xD6);
        scheme.onSurfaceVariant = QColor(0xD7, 0xC3, 0xB8);
        scheme.outline = QColor(0x9F, 0x8D, 0x83);
        scheme.outlineVariant = QColor(0x52, 0x44, 0x3B);
        scheme.surfaceContainer = QColor(0x24, 0x24, 0x24);
        scheme.inverseSurface = QColor(0xF0, 0xDF, 0xD7);
        scheme.onInverseSurface = QColor(0x36, 0x2F, 0x2B);
    }
    return scheme;
}

// What both themes share.
AppTheme buildTheme(ColorScheme scheme)
{
    AppTheme theme;
    theme.scheme = std::move(scheme);
    theme.fontFamily = QStringLiteral("DM Sans");
    theme.controlRadius = 8;
    theme.cardBorderWidth = 1;
    theme.fieldFocusBorderWidth = 2;
    theme.accent = brand::orange;
    theme.appBarElevated = false;
    theme.appBarTitleCentred = false;
    return theme;
}

} // namespace

ColorScheme brandColorScheme(bool dark)
{
    ColorScheme scheme = seededScheme(dark);
    scheme.primary = brand::orange;
    scheme.secondary = brand::amber;
    if (!dark) {
        scheme.tertiary = QColor(0x39, 0xA2, 0xAE);
        scheme.error = QColor(0x8C, 0x27, 0x1E);
        scheme.surface = QColor(0xFF, 0xFB, 0xF7);
        scheme.onSurface = QColor(0x26, 0x26, 0x26);
    } else {
        scheme.tertiary = QColor(0x76, 0xD0, 0x7B);
        scheme.error = QColor(0xFF, 0xB4, 0xA8);
        scheme.surface = QColor(0x1A, 0x1A, 0x1A);
        scheme.onSurface = QColor(0xFF, 0xFF, 0xFF);
    }
    return scheme;
}

AppTheme buildLightTheme()
{
    AppTheme theme = buildTheme(brandColorScheme(false));
    theme.pageBackground = QColor(0xFF, 0xFB, 0xF7);
    theme.appBarBackground = QColor(0xFF, 0xFB, 0xF7);
    theme.appBarForeground = QColor(0x26, 0x26, 0x26);
    theme.cardBorder = QColor(0xE7, 0xDF, 0xD8);
    return theme;
}

AppTheme buildDarkTheme()
{
    AppTheme theme = buildTheme(brandColorScheme(true));
    theme.pageBackground = QColor(0x12, 0x12, 0x12);
    theme.appBarBackground = QColor(0x12, 0x12, 0x12);
    theme.appBarForeground = QColor(0xFF, 0xFF, 0xFF);
    theme.cardBorder = QColor(0x3E, 0x3E, 0x3E);
    return theme;
}

} // namespace kr
