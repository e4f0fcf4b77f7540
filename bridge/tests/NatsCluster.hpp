#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.hpp"
#include "TempDir.hpp"

namespace kelno_test {

// Three nats-server processes with JetStream on free loopback ports, each
// with its own store folder, routed to each other as one cluster. The
// constructor returns once the cluster has elected its metadata leader.
class NatsCluster {
public:
    static constexpr int _size = 3;

    NatsCluster();
    ~NatsCluster();
    NatsCluster(const NatsCluster&) = delete;
    NatsCluster& operator=(const NatsCluster&) = delete;

    // "nats://127.0.0.1:<port>,..." for kelno.nats.servers.
    std::string serverList() const;
    std::string url(int server) const;
    void kill(int server);      // SIGKILL and wait
    void start(int server);     // again, on the same ports and store folder
    bool running(int server);
    ChildProcess& process(int server) { return *servers[server]; }

private:
    TempDir dir;
    std::vector<int> client_ports;
    std::vector<int> cluster_ports;
    std::vector<std::unique_ptr<ChildProcess>> servers;
};

// Path of nats-server, or empty when it is not installed.
std::string nats_server_path();

}  // namespace kelno_test
