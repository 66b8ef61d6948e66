// macOS: Accessibility > Display > "Reduce motion", followed while running.

#include "platform/system_motion.h"

#include <QPointer>

#import <AppKit/AppKit.h>

namespace kr {

namespace {

class MacMotionSetting final : public SystemMotionSetting {
public:
    MacMotionSetting()
    {
        QPointer<MacMotionSetting> guard(this);
        NSNotificationCenter *center = [[NSWorkspace sharedWorkspace] notificationCenter];
        _observer = [center addObserverForName:NSWorkspaceAccessibilityDisplayOptionsDidChangeNotification
                                        object:nil
                                         queue:[NSOperationQueue mainQueue]
                                    usingBlock:^(NSNotification *) {
                                        // A notice already queued may arrive after we are gone.
                                        if (guard)
                                            Q_EMIT guard->changed();
                                    }];
    }

    ~MacMotionSetting() override
    {
        [[[NSWorkspace sharedWorkspace] notificationCenter] removeObserver:_observer];
    }

    std::optional<bool> reduceMotion() const override
    {
        return static_cast<bool>([[NSWorkspace sharedWorkspace] accessibilityDisplayShouldReduceMotion]);
    }

private:
    id _observer = nil;
};

} // namespace

std::unique_ptr<SystemMotionSetting> createSystemMotionSetting()
{
    return std::make_unique<MacMotionSetting>();
}

} // namespace kr
