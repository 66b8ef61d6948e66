/*
 * Combines the station's display preferences with what the system reports and tells QML, through
 * the one signal changed(), when the outcome differs. Palette events arrive through a filter on
 * the application object and motion changes through the followed setting; both end in the same
 * before-and-after comparison as the setters, so a change without visible effect stays silent.
 * registerFor() has to run before an engine first resolves the singleton, because create() looks
 * the service up on the engine.
 */
#include "ui/theme_service.h"

#include "platform/system_motion.h"
#include "ui/fonts.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QQmlEngine>
#include <QSettings>

#include <algorithm>

namespace kr {

namespace {

constexpr const char *enginePropertyName = "_krThemeService";
constexpr double minTextScale = 0.5;
constexpr double maxTextScale = 3.0;

// Only the plain words count; anything else keeps the default.
bool readFlag(const QVariant &value, bool fallback)
{
    const QString text = value.toString().trimmed().toLower();
    if (text == QLatin1String("true") || text == QLatin1String("1") || text == QLatin1String("yes"))
        return true;
    if (text == QLatin1String("false") || text == QLatin1String("0") || text == QLatin1String("no"))
        return false;
    return fallback;
}

} // namespace

UiPreferences UiPreferences::load(const QString &settingsFile)
{
    UiPreferences preferences;
    QSettings settings(settingsFile, QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("ui"));
    // A missing entry reads as an empty string, which matches neither word, so the default stays,
    // as it does for "system".
    const QString appearance = settings.value(QStringLiteral("appearance")).toString().trimmed().toLower();
    if (appearance == QLatin1String("light"))
        preferences.appearance = Appearance::light;
    else if (appearance == QLatin1String("dark"))
        preferences.appearance = Appearance::dark;
    preferences.reducedMotion = readFlag(settings.value(QStringLiteral("reducedMotion")), false);
    bool ok = false;
    const double scale = settings.value(QStringLiteral("textScale")).toDouble(&ok);
    // Zero and negative scales count as unreadable and keep 1.0, while positive ones are clamped:
    // 0.2 becomes 0.5 and 5 becomes 3.0.
    if (ok && scale > 0)
        preferences.textScale = std::clamp(scale, minTextScale, maxTextScale);
    return preferences;
}

ThemeService::ThemeService(UiPreferences preferences, QObject *parent)
    : QObject(parent), _preferences(preferences), _lightTheme(buildLightTheme()), _darkTheme(buildDarkTheme())
{
    // Preferences need not come from load(), so the range is enforced here too.
    _preferences.textScale = std::clamp(_preferences.textScale, minTextScale, maxTextScale);
    if (auto *application = QGuiApplication::instance())
        application->installEventFilter(this);
    // The palette has to be read first, since wantsDark() falls back on its result.
    readSystemPalette();
    _dark = wantsDark();
}

ThemeService::~ThemeService() = default;

void ThemeService::registerFor(QQmlEngine *engine, ThemeService *theme)
{
    engine->setProperty(enginePropertyName, QVariant::fromValue(theme));
}

ThemeService *ThemeService::create(QQmlEngine *engine, QJSEngine *)
{
    // An engine without the property yields an invalid variant, which converts to null.
    auto *theme = engine->property(enginePropertyName).value<ThemeService *>();
    if (!theme) {
        // An engine nobody prepared (a tool loading the module): the defaults.
        return new ThemeService(UiPreferences{});
    }
    // Otherwise the engine would delete the singleton it was handed, although its creator owns it.
    QQmlEngine::setObjectOwnership(theme, QQmlEngine::CppOwnership);
    return theme;
}

QString ThemeService::emojiFontFamily() const
{
    return emojiFontFamilyName();
}

QString ThemeService::iconFontFamily() const
{
    return iconFontFamilyName();
}

void ThemeService::setAppearance(UiPreferences::Appearance appearance)
{
    _preferences.appearance = appearance;
    update();
}

void ThemeService::setReducedMotion(bool reduced)
{
    // The effective value is compared, not the stored one: if the system already asks for reduced
    // motion, switching the setting emits nothing.
    const bool before = reducedMotion();
    _preferences.reducedMotion = reduced;
    if (reducedMotion() != before)
        Q_EMIT changed();
}

void ThemeService::followSystemMotion(std::unique_ptr<SystemMotionSetting> system)
{
    if (_systemMotion)
        disconnect(_systemMotion.get(), nullptr, this, nullptr);
    _systemMotion = std::move(system);
    if (_systemMotion)
        connect(_systemMotion.get(), &SystemMotionSetting::changed, this, &ThemeService::readSystemMotion);
    // The signal reports later changes only, so the current state is fetched now; a null source
    // clears the system's request.
    readSystemMotion();
}

void ThemeService::readSystemMotion()
{
    const bool before = reducedMotion();
    _systemReducedMotion = _systemMotion && _systemMotion->reduceMotion().value_or(false);
    if (reducedMotion() != before)
        Q_EMIT changed();
}

void ThemeService::setTextScale(double scale)
{
    scale = std::clamp(scale, minTextScale, maxTextScale);
    // Compared after clamping, so asking for 4.0 while at 3.0 changes nothing.
    if (qFuzzyCompare(_preferences.textScale, scale))
        return;
    _preferences.textScale = scale;
    Q_EMIT changed();
}

bool ThemeService::eventFilter(QObject *watched, QEvent *event)
{
    // A filter on the application object also sees events meant for other objects, hence the check
    // of the receiver.
    if (watched == QGuiApplication::instance() && event->type() == QEvent::ApplicationPaletteChange) {
        readSystemPalette();
        update();
    }
    return QObject::eventFilter(watched, event);
}

void ThemeService::readSystemPalette()
{
    // Without a GUI application there is no palette to ask, and the system counts as light.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return;
    // Lightness runs from 0 to 255, so a window colour of #202020 (32) is dark and white (255) is
    // light.
    _systemDark = QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

bool ThemeService::wantsDark() const
{
    switch (_preferences.appearance) {
    case UiPreferences::Appearance::light:
        return false;
    case UiPreferences::Appearance::dark:
        return true;
    case UiPreferences::Appearance::system:
        break;
    }
    return _systemDark;
}

void ThemeService::update()
{
    const bool dark = wantsDark();
    if (dark == _dark)
        return;
    // Set before the signal, because bindings read the colours again while it is being emitted.
    _dark = dark;
    Q_EMIT changed();
}

} // namespace kr
