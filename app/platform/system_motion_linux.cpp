// GNOME keeps the answer in its interface settings ("enable-animations").
// Other desktops tell applications nothing, and neither does a machine without
// GNOME's schemas: then the source never answers.

#include "platform/system_motion.h"

#include <gio/gio.h>

namespace kr {

namespace {

constexpr const char *interfaceSchema = "org.gnome.desktop.interface";
constexpr const char *animationsKey = "enable-animations";

class GnomeMotionSetting final : public SystemMotionSetting {
public:
    GnomeMotionSetting()
    {
        // Creating settings of a schema that is not installed ends the
        // process, so look it up first.
        GSettingsSchemaSource *source = g_settings_schema_source_get_default();
        if (!source)
            return;
        GSettingsSchema *schema = g_settings_schema_source_lookup(source, interfaceSchema, TRUE);
        if (!schema)
            return;
        if (g_settings_schema_has_key(schema, animationsKey)) {
            _settings = g_settings_new_full(schema, nullptr, nullptr);
            // Delivered through the main context, which Qt's event loop runs.
            _handler = g_signal_connect(_settings, "changed::enable-animations", G_CALLBACK(&onChanged), this);
        }
        g_settings_schema_unref(schema);
    }

    ~GnomeMotionSetting() override
    {
        if (!_settings)
            return;
        g_signal_handler_disconnect(_settings, _handler);
        g_object_unref(_settings);
    }

    std::optional<bool> reduceMotion() const override
    {
        if (!_settings)
            return std::nullopt;
        return !g_settings_get_boolean(_settings, animationsKey);
    }

private:
    static void onChanged(GSettings *, const gchar *, gpointer self)
    {
        Q_EMIT static_cast<GnomeMotionSetting *>(self)->changed();
    }

    GSettings *_settings = nullptr;
    gulong _handler = 0;
};

} // namespace

std::unique_ptr<SystemMotionSetting> createSystemMotionSetting()
{
    return std::make_unique<GnomeMotionSetting>();
}

} // namespace kr
