#pragma once

#include <string>

#include "NodeParts.hpp"
#include "Settings.hpp"
#include "StatsPublisher.hpp"

namespace kelnod {

// SIGHUP: the configuration file read again, applied to the running node.
// What a running node can change takes effect: the secure port's authorized
// keys (read again even when the path stays), kelno.store.max_messages,
// .max_bytes and .expire, kelno.stats.interval and kelno.inbox_interval.
// Every other setting needs a restart: each that changed is named in one
// line and keeps its old value. A file that read_settings refuses changes
// nothing; the node goes on as it was.
class SettingsReload {
public:
    // `settings` is the node's, updated in place; the parts hold references to it.
    SettingsReload(std::string path, Settings& settings, NodeParts& node,
                   StatsPublisher& statistics);

    void run();

private:
    std::string path;
    Settings& settings;
    NodeParts& node;
    StatsPublisher& statistics;
};

}  // namespace kelnod
