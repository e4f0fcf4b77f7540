#pragma once

#include <optional>
#include <string>
#include <vector>

#include <cplt/Curve.hpp>

namespace kelno_bridge {

// What kelno_bridge reads from its properties file. Every value is checked
// at start; a bad one ends the bridge with status 1 and one line saying why.
struct BridgeSettings {
    std::string name = "bridge";         // kelno.bridge.name: identities, statistics
    int channeler_port = 5555;           // kelno.channeler.port: where top nodes connect
    std::string channeler_bind = "*";    // kelno.channeler.bind
    std::optional<int> broadcaster_port;  // kelno.broadcaster.port: statistics only
    int stats_interval = 0;              // kelno.stats.interval, seconds; 0: off

    // A second port for top nodes, with CURVE and authorized keys, as
    // kelnod's secure port; off unless kelno.secure.port is set.
    std::optional<int> secure_port;               // kelno.secure.port
    std::optional<cplt::CurveKeyPair> own_keys;   // from kelno.secure.key_file
    std::string authorized_keys_path;             // kelno.secure.authorized_keys

    std::vector<std::string> servers;  // kelno.nats.servers: nats:// or tls:// URLs
    std::string user;                  // kelno.nats.user
    std::string password;              // kelno.nats.password
    std::string creds_file;            // kelno.nats.creds

    std::string stream = "KELNO";     // kelno.jetstream.stream
    int replicas = 3;                 // kelno.jetstream.replicas
    std::string prefix = "kelno";     // kelno.jetstream.subject_prefix
    int duplicate_window = 600;       // kelno.jetstream.duplicate_window, seconds
    int max_in_flight = 1024;         // kelno.bridge.max_in_flight: publishes awaiting PubAck
    int ack_wait = 30;                // kelno.jetstream.ack_wait, seconds
};

// Reads and checks the file; nothing after reporting the first problem.
std::optional<BridgeSettings> read_bridge_settings(const std::string& path);

}  // namespace kelno_bridge
