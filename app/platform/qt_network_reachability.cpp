/*
 * Translates what Qt knows about the network into connectivity kinds, on request through
 * currentKinds() and as a signal when they change. Both read the same backend through readKinds().
 * If no backend could be loaded, the answer stays an empty list and no change is signalled.
 */
#include "platform/qt_network_reachability.h"

namespace kr {

namespace {

// An empty list means not known, which differs from none, a known disconnection. Reachability goes
// first: disconnected gives none even if the medium says WiFi.
std::vector<ConnectivityKind> kindsFor(QNetworkInformation::Reachability reachability,
                                       QNetworkInformation::TransportMedium medium)
{
    using Reachability = QNetworkInformation::Reachability;
    using Medium = QNetworkInformation::TransportMedium;
    switch (reachability) {
    case Reachability::Unknown:
        return {};
    case Reachability::Disconnected:
        return {ConnectivityKind::none};
    // A network that reaches only the local machine's surroundings counts as connected too.
    case Reachability::Local:
    case Reachability::Site:
    case Reachability::Online:
        break;
    }
    switch (medium) {
    case Medium::Ethernet:
        return {ConnectivityKind::ethernet};
    case Medium::Cellular:
        return {ConnectivityKind::mobile};
    case Medium::WiFi:
        return {ConnectivityKind::wifi};
    case Medium::Bluetooth:
        return {ConnectivityKind::bluetooth};
    case Medium::Unknown:
        break;
    }
    // Connected, but the backend does not say through what.
    return {ConnectivityKind::other};
}

} // namespace

QtNetworkReachability::QtNetworkReachability(QObject *parent) : NetworkReachability(parent)
{
    // loadDefaultBackend() only tries NetworkManager; asking by feature finds
    // whichever backend this machine has (glib on most desktops).
    if (QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability))
        _information = QNetworkInformation::instance();
    if (!_information)
        return;
    // Read before connecting, so the first signal is compared with the real starting state.
    _last = readKinds();
    connect(_information, &QNetworkInformation::reachabilityChanged, this, &QtNetworkReachability::publish);
    connect(_information, &QNetworkInformation::transportMediumChanged, this, &QtNetworkReachability::publish);
}

QCoro::Task<std::vector<ConnectivityKind>> QtNetworkReachability::currentKinds()
{
    co_return readKinds();
}

std::vector<ConnectivityKind> QtNetworkReachability::readKinds() const
{
    if (!_information)
        return {};
    return kindsFor(_information->reachability(), _information->transportMedium());
}

void QtNetworkReachability::publish()
{
    auto kinds = readKinds();
    // Two signals lead here, and one network change may raise both. Going from Local to Online
    // over WiFi also yields the same kinds, and nothing is emitted.
    if (kinds == _last)
        return;
    _last = kinds;
    Q_EMIT kindsChanged(std::move(kinds));
}

} // namespace kr
