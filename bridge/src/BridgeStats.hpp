#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace kelno_bridge {

// Counters from the bridge's start, for its statistics document.
struct BridgeStats {
    std::uint64_t messages_received = 0;        // messages from top nodes, every copy
    std::uint64_t published = 0;                // handed to JetStream
    std::uint64_t acknowledged_by_jetstream = 0;  // PubAcks, duplicates included
    std::uint64_t duplicates = 0;               // PubAcks that said JetStream had it already
    std::uint64_t publish_failures = 0;         // no PubAck in time, or an error: no receipt
    std::uint64_t refused_link_down = 0;        // not published: the link to NATS was down
    std::uint64_t inbox_polls_received = 0;
    std::uint64_t delivered_down = 0;           // messages handed to a node, first handover each
    std::uint64_t redelivered = 0;              // of them, those JetStream had delivered before
    std::uint64_t acknowledged_down = 0;        // node acknowledgements passed on to JetStream
    std::uint64_t link_losses = 0;
};

struct BridgeGauges {
    std::int64_t uptime_seconds = 0;
    bool connected = false;
    std::string server;
    std::size_t in_flight = 0;
    std::size_t waiting_down = 0;  // fetched, not yet acknowledged by their node
    std::size_t node_names = 0;
};

nlohmann::json bridge_stats_document(const std::string& name, const BridgeStats& stats,
                                     const BridgeGauges& gauges);

}  // namespace kelno_bridge
