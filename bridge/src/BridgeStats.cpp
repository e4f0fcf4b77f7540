/*
 * Builds the statistics JSON document: counters and gauges flattened into one object, with the
 * link state nested under "link".
 */
#include "BridgeStats.hpp"

namespace kelno_bridge {

nlohmann::json bridge_stats_document(const std::string& name, const BridgeStats& stats,
                                     const BridgeGauges& gauges) {
    nlohmann::json link = {{"connected", gauges.connected},
                           {"server", gauges.connected ? nlohmann::json(gauges.server) : nlohmann::json()},
                           {"losses", stats.link_losses}};
    return {{"node", name},
            {"bridge", true},
            {"uptime_seconds", gauges.uptime_seconds},
            {"messages_received", stats.messages_received},
            {"published", stats.published},
            {"acknowledged_by_jetstream", stats.acknowledged_by_jetstream},
            {"duplicates", stats.duplicates},
            {"publish_failures", stats.publish_failures},
            {"refused_link_down", stats.refused_link_down},
            {"in_flight", gauges.in_flight},
            {"inbox_polls_received", stats.inbox_polls_received},
            {"delivered_down", stats.delivered_down},
            {"redelivered", stats.redelivered},
            {"acknowledged_down", stats.acknowledged_down},
            {"waiting_down", gauges.waiting_down},
            {"node_names", gauges.node_names},
            {"link", link}};
}

}  // namespace kelno_bridge
