#pragma once

#include <cplt/InputSelector.hpp>

#include "NodeParts.hpp"
#include "ReloadSignal.hpp"
#include "ServiceNotifier.hpp"
#include "SettingsReload.hpp"
#include "StatsPublisher.hpp"

namespace kelnod {

// What the loop does for the service manager: tells it how the node is
// doing, and reloads the settings when a SIGHUP was consumed by the selector.
struct ServiceControl {
    ServiceNotifier& notifier;
    ReloadSignal& reload_signal;
    SettingsReload& reload;
};

// Serves the sockets, polls upstream, passes up again what a reliable node's
// upstream has not acknowledged and publishes the statistics until SIGINT or
// SIGTERM; returns once the socket layer reports termination. The store
// changes of one wake-up are committed together, then the receipts and
// publications held for them go out. Tells the service manager it is ready
// when it starts, keeps its watchdog fed from each turn, and says it stops.
void run_until_terminated(cplt::InputSelector& selector, NodeParts& node,
                          StatsPublisher& statistics, ServiceControl service);

}  // namespace kelnod
