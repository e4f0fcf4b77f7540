#pragma once

#include <memory>
#include <string>

#include "ChildProcess.hpp"
#include "TempDir.hpp"

namespace kelno_test {

// A kelno_bridge on a free loopback port with a generated configuration,
// reading and writing the stream KELNO under the prefix "kelno". The
// constructor returns once it says "Ready."; the destructor stops it.
class BridgeProcess {
public:
    BridgeProcess(const std::string& servers, const std::string& name = "bridge",
                  const std::string& extra_config = "");
    ~BridgeProcess();
    BridgeProcess(const BridgeProcess&) = delete;
    BridgeProcess& operator=(const BridgeProcess&) = delete;

    std::string endpoint() const;  // for the top node's kelno.forwarder.remote
    int broadcasterPort() const { return broadcaster_port; }
    ChildProcess& process() { return *child; }
    void kill();      // SIGKILL and wait
    void restart();   // on the same port and file; returns once ready
    std::optional<int> stop();

private:
    void start();

    TempDir dir;
    int port;
    int broadcaster_port;
    std::string config_path;
    std::unique_ptr<ChildProcess> child;
};

std::string bridge_path();

}  // namespace kelno_test
