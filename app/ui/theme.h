#pragma once
// The two themes of the screens. Both start from the brand's colour scheme
// for their brightness and fix the brand colours; one builder adds what they
// share (font, shapes, control styles), each then sets its page background,
// app-bar colours and card border.

#include <QColor>
#include <QList>
#include <QPair>
#include <QString>

namespace kr {

// The roles of a colour scheme the screens draw with.
struct ColorScheme {
    bool dark = false;
    QColor primary;
    QColor onPrimary;
    QColor secondary;
    QColor tertiary;
    QColor error;
    QColor onError;
    QColor errorContainer;
    QColor onErrorContainer;
    QColor surface;
    QColor onSurface;
    // Muted text and icons on the surface.
    QColor onSurfaceVariant;
    QColor outline;
    QColor outlineVariant;
    // The surface of raised parts: menus, dialogs, snack bars.
    QColor surfaceContainer;
    QColor inverseSurface;
    QColor onInverseSurface;
};

struct AppTheme {
    ColorScheme scheme;
    QColor pageBackground;
    QColor appBarBackground;
    QColor appBarForeground;
    QColor cardBorder;

    QString fontFamily;
    // Corner radius of cards, text fields and buttons.
    int controlRadius = 0;
    int cardBorderWidth = 0;
    int fieldFocusBorderWidth = 0;
    // The brand orange of focused fields, button outlines and tab indicators.
    QColor accent;
    bool appBarElevated = true;
    bool appBarTitleCentred = true;
};

// The brand seed and the colours screens reuse with a fixed meaning.
namespace brand {
inline const QColor orange{0xFC, 0x79, 0x01};
inline const QColor amber{0xFC, 0xAF, 0x01};    // offline
inline const QColor teal{0x39, 0xA2, 0xAE};     // account roles
inline const QColor green{0x76, 0xD0, 0x7B};    // online, verified
inline const QColor darkGreen{0x1B, 0x37, 0x2A}; // green text on light
inline const QColor red{0x8C, 0x27, 0x1E};      // access refused
inline const QColor grey{0x85, 0x85, 0x85};     // access not requested
} // namespace brand

// The least contrast of any status text or icon against its fill.
inline constexpr double kMinimumStatusContrast = 4.5;

// WCAG contrast ratio of two opaque colours, from 1 to 21.
double contrastRatio(const QColor &a, const QColor &b);
// `over` at `opacity` painted on the opaque `under`.
QColor blend(const QColor &over, qreal opacity, const QColor &under);

// What a status pill of `tint` looks like in a theme: filled with the tint at
// 10 % (and outlined at 28 %) over the card or page under it; its text and icon
// keep the tint's hue, darkened (or lightened in the dark theme) until they
// read at the minimum contrast on the fill over either.
inline constexpr qreal kPillFillOpacity = 0.10;
QColor pillForeground(const QColor &tint, const QColor &card, const QColor &page);
QColor pillForeground(const QColor &tint, const AppTheme &theme);

// Every pair of status colours the screens draw (text or icon on its fill),
// with a name for messages.
struct StatusColourPair {
    QString name;
    QColor foreground;
    QColor background;
};
// The tints that status pills and chips use in a theme.
QList<QPair<QString, QColor>> statusTints(const AppTheme &theme);
QList<StatusColourPair> statusColourPairs(const AppTheme &theme);

// The scheme generated from the brand seed for a brightness, with the brand
// colours fixed over it.
ColorScheme brandColorScheme(bool dark);

AppTheme buildLightTheme();
AppTheme buildDarkTheme();

} // namespace kr
