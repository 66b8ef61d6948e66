#pragma once
// The current theme for QML (the singleton `Theme`): light or dark following
// the system palette's window lightness (Qt 6.4 has no colour-scheme API), or
// forced by a setting; reduced motion, under which every animation is a jump
// (asked by the system or by the station's setting); and the text scale.

#include "ui/theme.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>

class QJSEngine;
class QQmlEngine;

namespace kr {

class SystemMotionSetting;

// The station's own display settings, kept in the [ui] group of an INI file:
// appearance=system|light|dark, reducedMotion=true|false, textScale=1.0.
struct UiPreferences {
    enum class Appearance { system, light, dark };

    Appearance appearance = Appearance::system;
    bool reducedMotion = false;
    double textScale = 1.0;

    // Missing or unreadable entries keep their defaults.
    static UiPreferences load(const QString &settingsFile);
};

class ThemeService : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Theme)
    QML_SINGLETON

    Q_PROPERTY(bool dark READ isDark NOTIFY changed)
    Q_PROPERTY(bool reducedMotion READ reducedMotion NOTIFY changed)
    Q_PROPERTY(qreal textScale READ textScale NOTIFY changed)
    Q_PROPERTY(QString fontFamily READ fontFamily NOTIFY changed)
    Q_PROPERTY(QString iconFontFamily READ iconFontFamily CONSTANT)
    Q_PROPERTY(QString emojiFontFamily READ emojiFontFamily CONSTANT)

    Q_PROPERTY(QColor primary READ primary NOTIFY changed)
    Q_PROPERTY(QColor onPrimary READ onPrimary NOTIFY changed)
    Q_PROPERTY(QColor secondary READ secondary NOTIFY changed)
    Q_PROPERTY(QColor tertiary READ tertiary NOTIFY changed)
    Q_PROPERTY(QColor error READ error NOTIFY changed)
    Q_PROPERTY(QColor onError READ onError NOTIFY changed)
    Q_PROPERTY(QColor errorContainer READ errorContainer NOTIFY changed)
    Q_PROPERTY(QColor onErrorContainer READ onErrorContainer NOTIFY changed)
    Q_PROPERTY(QColor surface READ surface NOTIFY changed)
    Q_PROPERTY(QColor onSurface READ onSurface NOTIFY changed)
    Q_PROPERTY(QColor onSurfaceVariant READ onSurfaceVariant NOTIFY changed)
    Q_PROPERTY(QColor outline READ outline NOTIFY changed)
    Q_PROPERTY(QColor outlineVariant READ outlineVariant NOTIFY changed)
    Q_PROPERTY(QColor surfaceContainer READ surfaceContainer NOTIFY changed)
    Q_PROPERTY(QColor inverseSurface READ inverseSurface NOTIFY changed)
    Q_PROPERTY(QColor onInverseSurface READ onInverseSurface NOTIFY changed)
    Q_PROPERTY(QColor background READ background NOTIFY changed)
    Q_PROPERTY(QColor appBarBackground READ appBarBackground NOTIFY changed)
    Q_PROPERTY(QColor appBarForeground READ appBarForeground NOTIFY changed)
    Q_PROPERTY(QColor cardBorder READ cardBorder NOTIFY changed)
    Q_PROPERTY(QColor accent READ accent NOTIFY changed)
    Q_PROPERTY(int radius READ radius NOTIFY changed)
    Q_PROPERTY(int cardBorderWidth READ cardBorderWidth NOTIFY changed)
    Q_PROPERTY(int focusBorderWidth READ focusBorderWidth NOTIFY changed)
    // Colours with a fixed meaning on the screens.
    Q_PROPERTY(QColor offline READ offline CONSTANT)
    Q_PROPERTY(QColor role READ role CONSTANT)
    Q_PROPERTY(QColor online READ online CONSTANT)
    Q_PROPERTY(QColor onlineText READ onlineText NOTIFY changed)

public:
    // Not default-constructible: QML then takes its instance from create().
    explicit ThemeService(UiPreferences preferences, QObject *parent = nullptr);
    ~ThemeService() override;

    // The instance QML's `Theme` resolves to in `engine`.
    static void registerFor(QQmlEngine *engine, ThemeService *theme);
    static ThemeService *create(QQmlEngine *engine, QJSEngine *scriptEngine);

    const AppTheme &theme() const { return _dark ? _darkTheme : _lightTheme; }
    bool isDark() const { return _dark; }
    bool systemIsDark() const { return _systemDark; }
    UiPreferences::Appearance appearance() const { return _preferences.appearance; }
    // The station's setting can ask for reduced motion, not overrule the system.
    bool reducedMotion() const { return _preferences.reducedMotion || _systemReducedMotion; }
    qreal textScale() const { return _preferences.textScale; }

    void setAppearance(UiPreferences::Appearance appearance);
    void setReducedMotion(bool reduced);
    void setTextScale(double scale);
    // Follows the system's reduced-motion setting from now on.
    void followSystemMotion(std::unique_ptr<SystemMotionSetting> system);

    QString fontFamily() const { return theme().fontFamily; }
    QString iconFontFamily() const;
    QString emojiFontFamily() const;
    QColor primary() const { return theme().scheme.primary; }
    QColor onPrimary() const { return theme().scheme.onPrimary; }
    QColor secondary() const { return theme().scheme.secondary; }
    QColor tertiary() const { return theme().scheme.tertiary; }
    QColor error() const { return theme().scheme.error; }
    QColor onError() const { return theme().scheme.onError; }
    QColor errorContainer() const { return theme().scheme.errorContainer; }
    QColor onErrorContainer() const { return theme().scheme.onErrorContainer; }
    QColor surface() const { return theme().scheme.surface; }
    QColor onSurface() const { return theme().scheme.onSurface; }
    QColor onSurfaceVariant() const { return theme().scheme.onSurfaceVariant; }
    QColor outline() const { return theme().scheme.outline; }
    QColor outlineVariant() const { return theme().scheme.outlineVariant; }
    QColor surfaceContainer() const { return theme().scheme.surfaceContainer; }
    QColor inverseSurface() const { return theme().scheme.inverseSurface; }
    QColor onInverseSurface() const { return theme().scheme.onInverseSurface; }
    QColor background() const { return theme().pageBackground; }
    QColor appBarBackground() const { return theme().appBarBackground; }
    QColor appBarForeground() const { return theme().appBarForeground; }
    QColor cardBorder() const { return theme().cardBorder; }
    QColor accent() const { return theme().accent; }
    int radius() const { return theme().controlRadius; }
    int cardBorderWidth() const { return theme().cardBorderWidth; }
    int focusBorderWidth() const { return theme().fieldFocusBorderWidth; }
    QColor offline() const { return brand::amber; }
    QColor role() const { return brand::teal; }
    QColor online() const { return brand::green; }
    QColor onlineText() const { return _dark ? brand::green : brand::darkGreen; }
    // The text and icon colour of a status pill of `tint` on a card or the
    // page; QML passes both so the binding follows a change of theme.
    Q_INVOKABLE QColor pillForeground(const QColor &tint, const QColor &card, const QColor &page) const
    {
        return kr::pillForeground(tint, card, page);
    }

Q_SIGNALS:
    void changed();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void readSystemPalette();
    bool wantsDark() const;
    void update();
    void readSystemMotion();

    UiPreferences _preferences;
    AppTheme _lightTheme;
    AppTheme _darkTheme;
    bool _systemDark = false;
    bool _dark = false;
    std::unique_ptr<SystemMotionSetting> _systemMotion;
    bool _systemReducedMotion = false;
};

} // namespace kr
