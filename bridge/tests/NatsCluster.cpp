/*
 * Runs three nats-server processes with JetStream as one routed cluster for the tests. Ports are
 * drawn once in the constructor and kept, so start(i) after kill(i) brings server i back on the
 * same client and cluster ports and the same store folder. The constructor waits first for every
 * client port to accept connections, then for a metadata-leader line in any server's stderr, and
 * throws if either does not come in time. The destructor sends SIGTERM to each server and SIGKILL
 * to any that is still running after 10 s.
 */
#include "NatsCluster.hpp"

#include <signal.h>
#include <unistd.h>

#include <stdexcept>

#include "FreePort.hpp"

namespace kelno_test {

// The two fixed locations are tried in order; an empty result lets callers tell that nats-server
// is missing.
std::string nats_server_path() {
    for (const char* path : {"/usr/sbin/nats-server", "/usr/bin/nats-server"}) {
        if (access(path, X_OK) == 0) return path;
    }
    return "";
}

NatsCluster::NatsCluster() {
    // All ports are drawn before any server starts, because each server's routes name the cluster
    // ports of the others.
    for (int i = 0; i < _size; ++i) {
        client_ports.push_back(free_port());
        cluster_ports.push_back(free_port());
    }
    // Empty slots let start() test servers[server] before the first start.
    servers.resize(_size);
    for (int i = 0; i < _size; ++i) start(i);
    for (int i = 0; i < _size; ++i) {
        if (!wait_for_listener(client_ports[i], std::chrono::seconds(20)))
            throw std::runtime_error("nats-server " + std::to_string(i) + " did not listen\n" +
                                     servers[i]->err());
    }
    // JetStream answers only once the cluster has a metadata leader.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Both leader log lines are searched in every server's stderr, every 50 ms, until 30 s have
    // passed.
    while (std::chrono::steady_clock::now() < deadline) {
        for (auto& server : servers) {
            if (server->err().find("JetStream cluster new metadata leader") != std::string::npos ||
                server->err().find("Self is new JetStream cluster metadata leader") !=
                    std::string::npos)
                return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("the NATS cluster elected no metadata leader\n" + servers[0]->err());
}

NatsCluster::~NatsCluster() {
    for (auto& server : servers) {
        if (!server) continue;
        server->signal(SIGTERM);
        if (!server->waitExit(std::chrono::seconds(10))) {
            server->signal(SIGKILL);
            server->waitExit(std::chrono::seconds(5));
        }
    }
}

std::string NatsCluster::url(int server) const {
    return "nats://127.0.0.1:" + std::to_string(client_ports[server]);
}

std::string NatsCluster::serverList() const {
    std::string list;
    for (int i = 0; i < _size; ++i) list += (i ? "," : "") + url(i);
    return list;
}

void NatsCluster::start(int server) {
    // start is allowed only for a server not yet started or one whose process has ended.
    if (servers[server] && servers[server]->running())
        throw std::runtime_error("nats-server " + std::to_string(server) + " runs already");
    std::string routes;
    // Each server routes to the cluster ports of the other two, e.g. server 1 to those of servers
    // 0 and 2.
    for (int i = 0; i < _size; ++i) {
        if (i == server) continue;
        routes += (routes.empty() ? "" : ",") + std::string("nats://127.0.0.1:") +
                  std::to_string(cluster_ports[i]);
    }
    const std::string name = "s" + std::to_string(server);
    // The store folder is named after the server (s0, s1, s2), so a restarted server finds its
    // JetStream data again.
    servers[server] = std::make_unique<ChildProcess>(std::vector<std::string>{
        nats_server_path(), "-js", "-sd", dir.path() + "/" + name, "-a", "127.0.0.1", "-p",
        std::to_string(client_ports[server]), "-n", name, "--cluster_name", "kelnotest",
        "--cluster", "nats://127.0.0.1:" + std::to_string(cluster_ports[server]), "--routes",
        routes});
}

void NatsCluster::kill(int server) {
    // The ChildProcess stays in place after the kill; running() then reports false and start()
    // replaces it.
    servers[server]->signal(SIGKILL);
    if (!servers[server]->waitExit(std::chrono::seconds(10)))
        throw std::runtime_error("nats-server did not end after SIGKILL");
}

bool NatsCluster::running(int server) { return servers[server]->running(); }

}  // namespace kelno_test
