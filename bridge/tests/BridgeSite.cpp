/*
 * Builds a line of reliable test nodes under a bridge: the first node's upstream is the bridge,
 * each later node's upstream is the previous node's channeler endpoint, and each node gets a local
 * client on site_topic. header_of picks one header value out of received frames.
 */
#include "BridgeSite.hpp"

namespace kelno_test {

const std::string site_topic = "d";

DaemonOptions reliable_node(const std::string& name, const std::string& upstream,
                            const TempDir& stores) {
    DaemonOptions options;
    options.node_name = name;
    options.upstream = upstream;
    options.inbox_interval = 1;
    // Store files are named after the node inside one shared folder, so names within a Site must
    // differ for the nodes to keep separate stores.
    options.extra_config = "kelno.chain.reliable=true\nkelno.chain.resend_after=2\n"
                           "kelno.store.path=" + stores.path() + "/" + name + ".db\n";
    return options;
}

Site::Site(const std::string& bridge_endpoint, const std::vector<std::string>& names) {
    std::string upstream = bridge_endpoint;
    for (const auto& name : names) {
        nodes.push_back(std::make_unique<DaemonProcess>(reliable_node(name, upstream, stores)));
        upstream = nodes.back()->channelerEndpoint();
        clients.push_back(
            std::make_unique<LocalClient>(*nodes.back(), std::vector<std::string>{site_topic}));
    }
}

std::string header_of(const Frames& frames, const std::string& key) {
    for (const auto& frame : frames) {
        // rfind at position 0 is a prefix test; for frames {"id|42", "x"} and key "id" the result
        // is "42". The first matching frame wins.
        if (frame.rfind(key + "|", 0) == 0) return frame.substr(key.size() + 1);
    }
    return {};
}

}  // namespace kelno_test
