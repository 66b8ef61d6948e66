/*
 * Builds the light and dark themes and derives readable status colours from them. A theme grows in
 * layers: seeded tones, then the brand colours, then the shared shapes and font, then the page,
 * app-bar and border colours of its brightness. The status functions take a finished theme, mix
 * each tint into the card and page colours, and shift the text's lightness until the contrast
 * suffices. Nothing here keeps state, so each call computes its result afresh.
 */
#include "ui/theme.h"

#include <algorithm>
#include <cmath>

namespace kr {

namespace {

// Tones of the tonal palettes that the brand orange seeds (neutral and
// neutral-variant palettes lean to its hue), light and dark.
ColorScheme seededScheme(bool dark)
{
    // Leaves primary, secondary, tertiary, error, surface and onSurface unset; brandColorScheme()
    // fills them in.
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
        // White in both schemes, since primary is the same orange in both.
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
    // The page background, app-bar colours and card border stay unset here, so each caller has to
    // add them.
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

namespace {

// Undoes the sRGB curve per channel before weighting, as the weights hold for linear light only: a
// channel of 0.5 counts as about 0.214. The weights add up to 1, so white gives 1 and black 0.
double relativeLuminance(const QColor &colour)
{
    const auto channel = [](double value) {
        return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    const QColor rgb = colour.toRgb();
    return 0.2126 * channel(rgb.redF()) + 0.7152 * channel(rgb.greenF()) + 0.0722 * channel(rgb.blueF());
}

} // namespace

double contrastRatio(const QColor &a, const QColor &b)
{
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    // Ordering by max and min makes the arguments interchangeable. White on black gives 1.05 /
    // 0.05 = 21, equal colours give 1, and the added 0.05 keeps the divisor above zero.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Mixes the encoded channel values, not linear light: black at 0.06 on white gives 0.94 per
// channel, about 240 of 255. The alpha of both colours is ignored and the result is opaque.
QColor blend(const QColor &over, qreal opacity, const QColor &under)
{
    const QColor top = over.toRgb();
    const QColor bottom = under.toRgb();
    const auto mix = [opacity](qreal a, qreal b) { return a * opacity + b * (1 - opacity); };
    return QColor::fromRgbF(float(mix(top.redF(), bottom.redF())), float(mix(top.greenF(), bottom.greenF())),
                            float(mix(top.blueF(), bottom.blueF())));
}

QColor pillForeground(const QColor &tint, const QColor &card, const QColor &page)
{
    // One text colour has to serve on both fills, so it must pass on the card and on the page. The
    // fills keep the original tint while the text colour moves.
    const QColor fills[] = {blend(tint, kPillFillOpacity, card), blend(tint, kPillFillOpacity, page)};
    const auto readable = [&fills](const QColor &colour) {
        return std::all_of(std::begin(fills), std::end(fills), [&colour](const QColor &fill) {
            return contrastRatio(colour, fill) >= kMinimumStatusContrast;
        });
    };
    // Only the lightness moves, in small steps, so the hue stays the pill's:
    // darker on a light page, lighter on a dark one.
    const bool darkPage = contrastRatio(page, QColor(Qt::white)) > contrastRatio(page, QColor(Qt::black));
    const QColor hsl = tint.toHsl();
    // The page counts as dark when white contrasts with it more than black does, which is the case
    // below a luminance of about 0.18.
    const float step = darkPage ? 0.01f : -0.01f;
    float lightness = hsl.lightnessF();
    QColor colour = tint.toRgb();
    // A tint that already reads is returned unchanged. Brand grey (133 per channel) reaches only
    // about 3.7 even on pure white, so the light theme darkens it. A hundred steps of 0.01 are
    // enough to cross the whole lightness range, so the loop ends in any case.
    for (int i = 0; i < 100 && !readable(colour); ++i) {
        lightness = std::clamp(lightness + step, 0.0f, 1.0f);
        // Built from the tint's own hue and saturation each time, so rounding does not add up over
        // the steps. A grey has no hue: Qt reports -1 for it and accepts that value here.
        colour = QColor::fromHslF(hsl.hslHueF(), hsl.hslSaturationF(), lightness).toRgb();
    }
    return colour;
}

QColor pillForeground(const QColor &tint, const AppTheme &theme)
{
    // The scheme's surface stands for the card.
    return pillForeground(tint, theme.scheme.surface, theme.pageBackground);
}

QList<QPair<QString, QColor>> statusTints(const AppTheme &theme)
{
    // Chosen by brightness, so in the dark theme this entry repeats the tint of "online".
    const QColor onlineText = theme.scheme.dark ? brand::green : brand::darkGreen;
    return {
        {QStringLiteral("online"), brand::green},
        {QStringLiteral("online text"), onlineText},
        {QStringLiteral("offline"), brand::amber},
        {QStringLiteral("role"), brand::teal},
        {QStringLiteral("refused"), brand::red},
        {QStringLiteral("not requested"), brand::grey},
        {QStringLiteral("muted"), theme.scheme.onSurfaceVariant},
    };
}

// Gives two pairs for each tint and three for the chips, 17 with the seven tints above. The pill
// fills use the same blend and opacity as pillForeground(), so the pairs show the fills its text
// was fitted to; chip colours are listed as they are, without that fitting.
QList<StatusColourPair> statusColourPairs(const AppTheme &theme)
{
    QList<StatusColourPair> pairs;
    for (const auto &[name, tint] : statusTints(theme)) {
        const QColor text = pillForeground(tint, theme);
        pairs.append({name + QStringLiteral(" pill on a card"), text, blend(tint, kPillFillOpacity, theme.scheme.surface)});
        pairs.append({name + QStringLiteral(" pill on the page"), text,
                      blend(tint, kPillFillOpacity, theme.pageBackground)});
    }
    // The scanner status bar's chips: highlighted, plain, and plain under the screen light.
    pairs.append({QStringLiteral("highlighted chip"), theme.scheme.onErrorContainer, theme.scheme.errorContainer});
    pairs.append({QStringLiteral("chip"), theme.scheme.onSurface, theme.scheme.surfaceContainer});
    pairs.append({QStringLiteral("chip under the screen light"), QColor(Qt::black),
                  blend(QColor(Qt::black), 0.06, QColor(Qt::white))});
    return pairs;
}

AppTheme buildLightTheme()
{
    AppTheme theme = buildTheme(brandColorScheme(false));
    // The same colour as the light scheme's surface, so a pill has the same fill on a card and on
    // the page.
    theme.pageBackground = QColor(0xFF, 0xFB, 0xF7);
    theme.appBarBackground = QColor(0xFF, 0xFB, 0xF7);
    theme.appBarForeground = QColor(0x26, 0x26, 0x26);
    theme.cardBorder = QColor(0xE7, 0xDF, 0xD8);
    return theme;
}

AppTheme buildDarkTheme()
{
    AppTheme theme = buildTheme(brandColorScheme(true));
    // Darker than the dark scheme's surface, so the two pill fills differ here; the card's is the
    // lighter one and the harder for light text to read on.
    theme.pageBackground = QColor(0x12, 0x12, 0x12);
    theme.appBarBackground = QColor(0x12, 0x12, 0x12);
    theme.appBarForeground = QColor(0xFF, 0xFF, 0xFF);
    theme.cardBorder = QColor(0x3E, 0x3E, 0x3E);
    return theme;
}

} // namespace kr
