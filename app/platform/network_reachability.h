#pragma once
// The platform's reachability monitor: the current connection kinds and a
// change notification. A hint for interface kinds, never proof that the
// backend can be reached.

#include <QObject>
#include <QCoroTask>

#include <vector>

namespace kr {

enum class ConnectivityKind { wifi, ethernet, mobile, none, vpn, bluetooth, other };

class NetworkReachability : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // The current kinds; empty when the platform cannot tell.
    virtual QCoro::Task<std::vector<ConnectivityKind>> currentKinds() = 0;

Q_SIGNALS:
    // Emitted with the new kinds; repeated equal values are not emitted.
    void kindsChanged(std::vector<ConnectivityKind> kinds);
};

} // namespace kr
