#pragma once
// Reachability over QNetworkInformation. Without a backend the kinds are
// unknown (empty) and never change.

#include "platform/network_reachability.h"

#include <QNetworkInformation>

namespace kr {

class QtNetworkReachability final : public NetworkReachability {
    Q_OBJECT
public:
    explicit QtNetworkReachability(QObject *parent = nullptr);

    QCoro::Task<std::vector<ConnectivityKind>> currentKinds() override;
    bool hasBackend() const { return _information != nullptr; }

private:
    std::vector<ConnectivityKind> readKinds() const;
    void publish();

    QNetworkInformation *_information = nullptr;
    std::vector<ConnectivityKind> _last;
};

} // namespace kr
