// The theme service: light or dark from the system palette or a forced
// setting, the settings file, and reduced motion (the system's or the
// station's) turning moves into jumps.

#include "platform/fake_system_motion.h"
#include "support/showcase_model.h"
#include "support/temp_app_dir.h"
#include "support/view_harness.h"
#include "ui/theme.h"
#include "ui/theme_service.h"

#include <QGuiApplication>
#include <QPalette>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QSignalSpy>
#include <QtTest>

#include <cmath>

using namespace kr;
using Appearance = UiPreferences::Appearance;

namespace {

// Overrides just the Window role and leaves the other roles at their defaults, so a test can steer
// the light or dark decision through the window colour's brightness alone.
QPalette paletteWithWindow(QColor window)
{
    QPalette palette;
    palette.setColor(QPalette::Window, window);
    return palette;
}

// Starts from a default UiPreferences and sets two fields, so textScale and any other preference
// keep their defaults in the tests that use this.
UiPreferences preferences(Appearance appearance, bool reducedMotion = false)
{
    UiPreferences out;
    out.appearance = appearance;
    out.reducedMotion = reducedMotion;
    return out;
}

} // namespace

// Qt Test runs the private slots in order of declaration and pairs a slot with the one of the same
// name ending in _data, which supplies its rows. The colour tests check pure functions on the
// built themes, the middle ones drive a bare ThemeService or a settings file, and the ones with a
// ViewHarness check that a real window and navigator obey the service. The application palette is
// the state they share, so a test may change it freely but must not count on a previous test's
// value.
class ThemeTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs after each test row, including a failed one. The palette belongs to the whole process,
    // so without this reset a dark palette set by one row would decide what the next one sees as
    // the system appearance.
    void cleanup() { QGuiApplication::setPalette(QPalette()); }

    void themesCarryTheBrandColours()
    {
        const AppTheme light = buildLightTheme();
        const AppTheme dark = buildDarkTheme();
        QCOMPARE(light.scheme.primary, QColor("#FC7901"));
        QCOMPARE(dark.scheme.primary, QColor("#FC7901"));
        QCOMPARE(light.scheme.secondary, QColor("#FCAF01"));
        QCOMPARE(light.scheme.tertiary, QColor("#39A2AE"));
        QCOMPARE(dark.scheme.tertiary, QColor("#76D07B"));
        QCOMPARE(light.scheme.error, QColor("#8C271E"));
        QCOMPARE(dark.scheme.error, QColor("#FFB4A8"));
        QCOMPARE(light.scheme.surface, QColor("#FFFBF7"));
        QCOMPARE(dark.scheme.surface, QColor("#1A1A1A"));
        QCOMPARE(light.scheme.onSurface, QColor("#262626"));
        QCOMPARE(dark.scheme.onSurface, QColor("#FFFFFF"));
        QCOMPARE(light.pageBackground, QColor("#FFFBF7"));
        QCOMPARE(dark.pageBackground, QColor("#121212"));
        QCOMPARE(light.appBarForeground, QColor("#262626"));
        QCOMPARE(dark.appBarBackground, QColor("#121212"));
        QCOMPARE(light.cardBorder, QColor("#E7DFD8"));
        QCOMPARE(dark.cardBorder, QColor("#3E3E3E"));
        // These values must be the same in both themes, so they are checked once per theme here
        // instead of being listed twice above.
        for (const AppTheme &theme : {light, dark}) {
            QCOMPARE(theme.fontFamily, QStringLiteral("DM Sans"));
            QCOMPARE(theme.controlRadius, 8);
            QCOMPARE(theme.fieldFocusBorderWidth, 2);
            QCOMPARE(theme.accent, QColor("#FC7901"));
            QVERIFY(!theme.appBarElevated && !theme.appBarTitleCentred);
        }
    }

    void statusColoursAreLegible_data()
    {
        QTest::addColumn<QColor>("foreground");
        QTest::addColumn<QColor>("background");
        for (const bool dark : {false, true}) {
            const AppTheme theme = dark ? buildDarkTheme() : buildLightTheme();
            // One row per theme and pair, so a failure names both, and a pair added to
            // statusColourPairs is tested without touching this file.
            for (const StatusColourPair &pair : statusColourPairs(theme))
                QTest::addRow("%s, %s", dark ? "dark" : "light", qPrintable(pair.name))
                    << pair.foreground << pair.background;
        }
    }

    void statusColoursAreLegible()
    {
        QFETCH(QColor, foreground);
        QFETCH(QColor, background);
        const double ratio = contrastRatio(foreground, background);
        // 4.5:1 is the WCAG AA minimum for normal-sized text. The message prints both colours and
        // the measured ratio, since a bare failed comparison would not tell which colour to adjust
        // or by how much.
        QVERIFY2(ratio >= 4.5, qPrintable(QStringLiteral("%1 on %2: %3:1")
                                              .arg(foreground.name(), background.name())
                                              .arg(ratio, 0, 'f', 2)));
    }

    // A pill's text and icon keep its colour's hue; only a colour that reads
    // already stays as it is.
    void pillTextKeepsItsHue_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QColor>("tint");
        for (const bool dark : {false, true})
            for (const auto &[name, tint] : statusTints(dark ? buildDarkTheme() : buildLightTheme()))
                QTest::addRow("%s, %s", dark ? "dark" : "light", qPrintable(name)) << dark << tint;
    }

    void pillTextKeepsItsHue()
    {
        QFETCH(bool, dark);
        QFETCH(QColor, tint);
        const AppTheme theme = dark ? buildDarkTheme() : buildLightTheme();
        const QColor text = pillForeground(tint, theme);
        // Hue means little for a grey: QColor reports -1 for an achromatic colour, and rounding to
        // 8-bit channels can swing the hue of a nearly grey one. Tints at or below 5% saturation
        // therefore skip the check. For the others the tolerance is 0.01 of the colour circle, or
        // 3.6 degrees.
        if (tint.hslSaturationF() > 0.05f)
            QVERIFY2(std::abs(text.hslHueF() - tint.hslHueF()) < 0.01f, qPrintable(text.name()));
        // The pill's fill is the tint itself, blended at kPillFillOpacity over whatever lies
        // beneath, so legibility is measured against the blended colour on both the card surface
        // and the page. A tint that reaches 4.5 on both must come back unchanged. The toRgb()
        // matters because QColor equality also compares the colour spec.
        if (contrastRatio(tint, blend(tint, kPillFillOpacity, theme.scheme.surface)) >= 4.5
            && contrastRatio(tint, blend(tint, kPillFillOpacity, theme.pageBackground)) >= 4.5)
            QCOMPARE(text, tint.toRgb());
    }

    void contrastRatioMeasuresAsWcagDoes_data()
    {
        QTest::addColumn<QColor>("a");
        QTest::addColumn<QColor>("b");
        QTest::addColumn<double>("ratio");
        // WCAG's ratio is (lighter + 0.05) / (darker + 0.05) on relative luminance: black on white
        // gives 1.05 / 0.05 = 21, and a colour on itself gives 1. #767676 has a luminance of about
        // 0.181, hence 1.05 / 0.231 = 4.54.
        QTest::newRow("black on white") << QColor(Qt::black) << QColor(Qt::white) << 21.0;
        QTest::newRow("same") << QColor("#39A2AE") << QColor("#39A2AE") << 1.0;
        QTest::newRow("grey on white") << QColor("#767676") << QColor(Qt::white) << 4.54;
        QTest::newRow("order does not matter") << QColor(Qt::white) << QColor("#767676") << 4.54;
    }

    void contrastRatioMeasuresAsWcagDoes()
    {
        QFETCH(QColor, a);
        QFETCH(QColor, b);
        QFETCH(double, ratio);
        QVERIFY2(std::abs(contrastRatio(a, b) - ratio) < 0.01, qPrintable(QString::number(contrastRatio(a, b))));
    }

    void followsTheSystemPaletteUnlessForced_data()
    {
        QTest::addColumn<Appearance>("appearance");
        // Two expectations per row, one for each palette the test sets. The forced rows hold the
        // same value in both columns, which also tells the test that no change signal is due.
        QTest::addColumn<bool>("darkOnDarkPalette");
        QTest::addColumn<bool>("darkOnLightPalette");
        QTest::newRow("system") << Appearance::system << true << false;
        QTest::newRow("forced light") << Appearance::light << false << false;
        QTest::newRow("forced dark") << Appearance::dark << true << true;
    }

    void followsTheSystemPaletteUnlessForced()
    {
        QFETCH(Appearance, appearance);
        QFETCH(bool, darkOnDarkPalette);
        QFETCH(bool, darkOnLightPalette);
        // The light palette has to be in place before the service is built, so that the first
        // check covers the appearance read at construction and the later one covers a live change.
        QGuiApplication::setPalette(paletteWithWindow(QColor(0xEF, 0xEF, 0xEF)));
        ThemeService theme(preferences(appearance));
        QSignalSpy changes(&theme, &ThemeService::changed);
        QCOMPARE(theme.isDark(), darkOnLightPalette);

        QGuiApplication::setPalette(paletteWithWindow(QColor(0x30, 0x30, 0x30)));
        // The system's own state is tracked even when the appearance is forced, and it is already
        // up to date when setPalette returns, as no event loop runs in between.
        QVERIFY(theme.systemIsDark());
        QCOMPARE(theme.isDark(), darkOnDarkPalette);
        QCOMPARE(theme.background(), darkOnDarkPalette ? QColor("#121212") : QColor("#FFFBF7"));
        // A signal is expected when the effective appearance flips, not whenever the palette
        // changes: "system" goes from light to dark and gives 1, while both forced rows stay put
        // and give 0.
        QCOMPARE(changes.count(), darkOnDarkPalette == darkOnLightPalette ? 0 : 1);

        // The setting can change while running.
        theme.setAppearance(Appearance::system);
        // The palette is still the dark one from above, so going back to the system setting must
        // give dark whichever appearance the row started with.
        QVERIFY(theme.isDark());
        theme.setAppearance(Appearance::light);
        QVERIFY(!theme.isDark());
    }

    void settingsFileIsRead_data()
    {
        QTest::addColumn<QString>("appearance");
        QTest::addColumn<QString>("reducedMotion");
        QTest::addColumn<QString>("textScale");
        QTest::addColumn<Appearance>("expectedAppearance");
        QTest::addColumn<bool>("expectedReducedMotion");
        QTest::addColumn<double>("expectedTextScale");
        QTest::newRow("all set") << "dark" << "true" << "1.3" << Appearance::dark << true << 1.3;
        // The capital L shows that the value is matched without regard to case here. An empty
        // string in a row means the key is not written at all, so the text scale falls back to
        // 1.0.
        QTest::newRow("light") << "Light" << "false" << "" << Appearance::light << false << 1.0;
        // Unreadable values fall back to the defaults one by one instead of failing the load.
        QTest::newRow("nonsense") << "purple" << "maybe" << "huge" << Appearance::system << false << 1.0;
        // A number that parses but is too large is clamped, not dropped: 12 becomes 3.0.
        QTest::newRow("scale clamped") << "" << "" << "12" << Appearance::system << false << 3.0;
    }

    void settingsFileIsRead()
    {
        QFETCH(QString, appearance);
        QFETCH(QString, reducedMotion);
        QFETCH(QString, textScale);
        test::TempAppDir dir;
        const QString file = QDir(dir.path()).filePath("settings.ini");
        {
            // QSettings may hold writes in memory until it is destroyed, so the enclosing block
            // ends its life before load() reads the file.
            QSettings settings(file, QSettings::IniFormat);
            settings.beginGroup("ui");
            if (!appearance.isEmpty())
                settings.setValue("appearance", appearance);
            if (!reducedMotion.isEmpty())
                settings.setValue("reducedMotion", reducedMotion);
            if (!textScale.isEmpty())
                settings.setValue("textScale", textScale);
        }
        const UiPreferences loaded = UiPreferences::load(file);
        QTEST(loaded.appearance, "expectedAppearance");
        QTEST(loaded.reducedMotion, "expectedReducedMotion");
        QTEST(loaded.textScale, "expectedTextScale");
        // A file that does not exist is no error and yields the default appearance.
        QCOMPARE(UiPreferences::load(QDir(dir.path()).filePath("missing.ini")).appearance, Appearance::system);
    }

    void rootWindowFollowsTheSystemAppearance()
    {
        test::ViewHarness harness(preferences(Appearance::system, true));
        // Relies on the default palette being light, which is what cleanup() restores.
        QVERIFY(!harness.theme().isDark());
        QGuiApplication::setPalette(paletteWithWindow(QColor(0x20, 0x20, 0x20)));
        // The window gets its colour through the running view, so the comparison is retried while
        // events are processed instead of being made once.
        QTRY_COMPARE(harness.window()->color(), QColor("#121212"));
        QGuiApplication::setPalette(paletteWithWindow(QColor(0xF0, 0xF0, 0xF0)));
        QTRY_COMPARE(harness.window()->color(), QColor("#FFFBF7"));
    }

    void reducedMotionFollowsTheSystem_data()
    {
        QTest::addColumn<bool>("setting");
        // Three states: an empty optional means the system gives no answer, which is different
        // from an explicit false although both leave the decision to the station's setting.
        QTest::addColumn<std::optional<bool>>("system");
        QTest::addColumn<bool>("expected");
        QTest::newRow("system silent") << false << std::optional<bool>() << false;
        QTest::newRow("system asks") << false << std::optional<bool>(true) << true;
        QTest::newRow("system declines") << false << std::optional<bool>(false) << false;
        QTest::newRow("setting asks, system silent") << true << std::optional<bool>() << true;
        QTest::newRow("setting asks, system declines") << true << std::optional<bool>(false) << true;
    }

    void reducedMotionFollowsTheSystem()
    {
        QFETCH(bool, setting);
        QFETCH(std::optional<bool>, system);
        QFETCH(bool, expected);
        ThemeService theme(preferences(Appearance::light, setting));
        auto owned = std::make_unique<FakeSystemMotionSetting>();
        // The service takes ownership below, so this raw pointer is the test's way to keep
        // changing the source. It must not be used once the service has let go of the source.
        FakeSystemMotionSetting *source = owned.get();
        source->set(system);
        QSignalSpy changes(&theme, &ThemeService::changed);
        theme.followSystemMotion(std::move(owned));
        QCOMPARE(theme.reducedMotion(), expected);
        // The effective value is setting or system, and a signal is due when that result changes.
        // "System asks" turns false into true and gives 1; "setting asks, system declines" stays
        // true and gives 0.
        QCOMPARE(changes.count(), expected == setting ? 0 : 1);

        // The system setting changes while the station runs.
        changes.clear();
        // Flips the system's answer, counting silence as false: empty and false become true, true
        // becomes false. With the setting off, the effective value therefore changes in each such
        // row; with it on, nothing changes.
        source->set(!system.value_or(false));
        QCOMPARE(theme.reducedMotion(), setting || !system.value_or(false));
        QCOMPARE(changes.count(), setting ? 0 : 1);
        // After the flip, "system asks" stands at false, so the first set(true) must signal once
        // there. In the other rows the value is already true and no signal is due. The repeated
        // call proves that an unchanged answer stays silent.
        const bool before = theme.reducedMotion();
        changes.clear();
        source->set(true);
        source->set(true);
        QVERIFY(theme.reducedMotion());
        QCOMPARE(changes.count(), before ? 0 : 1);

        // Turning the station's setting off leaves the system's answer.
        theme.setReducedMotion(false);
        QVERIFY(theme.reducedMotion());
        // With the setting now off, a system that falls silent leaves nothing asking for reduced
        // motion, so the last true must not linger.
        source->set(std::nullopt);
        QVERIFY(!theme.reducedMotion());
    }

    void reducedMotionMakesMovesJumps_data()
    {
        QTest::addColumn<bool>("reduced");
        QTest::newRow("motion") << false;
        QTest::newRow("reduced motion") << true;
    }

    void reducedMotionMakesMovesJumps()
    {
        QFETCH(bool, reduced);
        test::ViewHarness harness(preferences(Appearance::light, reduced));
        QObject *stack = harness.find("root_stack");

        // A page push: at once, or still moving right after it started.
        harness.navigator().open(test::showcasePage());
        // A single pass over the pending events starts the push without giving an animation time
        // to finish. Calling settle() here instead would hide the difference between a jump and a
        // move.
        QCoreApplication::processEvents();
        QCOMPARE(stack->property("busy").toBool(), !reduced);
        QVERIFY(harness.settle());

        // A sheet: up at once, or on its way.
        harness.navigator().open(test::testSheet());
        NavigatorRoute *sheet = harness.navigator().top();
        QCoreApplication::processEvents();
        // opened turns true once the sheet has fully arrived, so right after the start it is true
        // just in the reduced case. After settling, both cases must end at the same reveal of 1.0.
        QCOMPARE(sheet->view()->property("opened").toBool(), reduced);
        QVERIFY(harness.settle());
        QCOMPARE(sheet->view()->property("reveal").toReal(), 1.0);

        // Switching to reduced motion while running applies at once.
        harness.key(Qt::Key_Escape);
        QVERIFY(harness.settle());
        harness.theme().setReducedMotion(true);
        // In the "motion" row this page was pushed with an animation, so the pop shows that the
        // new setting is applied to the next move without rebuilding the view.
        harness.navigator().maybePop();
        QCoreApplication::processEvents();
        QVERIFY(!stack->property("busy").toBool());
    }
};

// Supplies main() with the application object that the palette and windows need. The moc include
// after it is required because a Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_MAIN(ThemeTest)
#include "tst_theme.moc"
