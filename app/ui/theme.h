#pragma once
// The two themes of the screens. Both start from the brand's colour scheme
// for their brightness and fix the brand colours; one builder adds what they
// share (font, shapes, control styles), each then sets its page background,
// app-bar colours and card border.

#include <QColor>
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
} // namespace brand

// The scheme generated from the brand seed for a brightness, with the brand
// colours fixed over it.
ColorScheme brandColorScheme(bool dark);

AppTheme buildLightTheme();
AppTheme buildDarkTheme();

} // namespace kr
