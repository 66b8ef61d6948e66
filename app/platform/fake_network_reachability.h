#pragma once
// Reachability for tests: the kinds are whatever the test sets.

#include "platform/network_reachability.h"

namespace kr {

class FakeNetworkReachability final : public NetworkReachability {
    Q_OBJECT
public:
    explicit FakeNetworkReachability(std::vector<ConnectivityKind> kinds = {ConnectivityKind::wifi},
                                     QObject *parent = nullptr)
        : NetworkReachability(parent), _kinds(std::move(kinds))
    {
    }

    QCoro::Task<std::vector<ConnectivityKind>> currentKinds() override
    {
        // A copy: QCoro moves out of a co_returned member.
        auto kinds = _kinds;
        co_return kinds;
    }

    // Emits kindsChanged unless the kinds stay the same.
    void setKinds(std::vector<ConnectivityKind> kinds)
    {
        if (kinds == _kinds)
            return;
        _kinds = kinds;
        Q_EMIT kindsChanged(std::move(kinds));
    }

private:
    std::vector<ConnectivityKind> _kinds;
};

} // namespace kr
