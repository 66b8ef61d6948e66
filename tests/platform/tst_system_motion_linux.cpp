// The system's reduced-motion setting as Linux tells it: GNOME's animations
// switch, read and followed through GSettings (here its in-memory backend,
// so the test neither reads nor changes the machine's own settings).

#include "platform/system_motion.h"

#include <QSignalSpy>
#include <QtTest>

#include <gio/gio.h>

using namespace kr;

class SystemMotionTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        qputenv("GSETTINGS_BACKEND", "memory");
        GSettingsSchemaSource *source = g_settings_schema_source_get_default();
        GSettingsSchema *schema =
            source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE) : nullptr;
        if (!schema)
            QSKIP("GNOME's interface settings are not installed here");
        g_settings_schema_unref(schema);
        _interface = g_settings_new("org.gnome.desktop.interface");
    }

    void cleanupTestCase()
    {
        if (_interface)
            g_object_unref(_interface);
    }

    void followsGnomesAnimationsSwitch()
    {
        QVERIFY(g_settings_set_boolean(_interface, "enable-animations", TRUE));
        const std::unique_ptr<SystemMotionSetting> setting = createSystemMotionSetting();
        QCOMPARE(setting->reduceMotion(), std::optional<bool>(false));
        QSignalSpy changes(setting.get(), &SystemMotionSetting::changed);

        QVERIFY(g_settings_set_boolean(_interface, "enable-animations", FALSE));
        QTRY_COMPARE(changes.count(), 1);
        QCOMPARE(setting->reduceMotion(), std::optional<bool>(true));

        QVERIFY(g_settings_set_boolean(_interface, "enable-animations", TRUE));
        QTRY_COMPARE(changes.count(), 2);
        QCOMPARE(setting->reduceMotion(), std::optional<bool>(false));

        // Other keys of the same settings are no news.
        QVERIFY(g_settings_set_boolean(_interface, "clock-show-seconds", TRUE));
        QTest::qWait(50);
        QCOMPARE(changes.count(), 2);
    }

private:
    GSettings *_interface = nullptr;
};

QTEST_GUILESS_MAIN(SystemMotionTest)
#include "tst_system_motion_linux.moc"
