#pragma once

#include <memory>
#include <string>
#include <vector>

#include "DaemonProcess.hpp"
#include "LocalClient.hpp"
#include "TempDir.hpp"

namespace kelno_test {

// The application id of the test messages sent down, which every site
// client subscribes to.
extern const std::string site_topic;

// A reliable node with a store file, resending after 2 s, polling every second.
DaemonOptions reliable_node(const std::string& name, const std::string& upstream,
                            const TempDir& stores);

// A site: a top node under a bridge, and nodes below it in a line, each with
// a local client subscribed to site_topic.
class Site {
public:
    Site(const std::string& bridge_endpoint, const std::vector<std::string>& names);
    DaemonProcess& node(std::size_t i) { return *nodes.at(i); }
    LocalClient& client(std::size_t i) { return *clients.at(i); }

private:
    TempDir stores;
    std::vector<std::unique_ptr<DaemonProcess>> nodes;
    std::vector<std::unique_ptr<LocalClient>> clients;
};

// The value of a "key|value" header frame, or empty.
std::string header_of(const Frames& frames, const std::string& key);

}  // namespace kelno_test
