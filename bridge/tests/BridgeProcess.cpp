/*
 * Runs kelno_bridge as a child process for the tests. The constructor draws two distinct free
 * ports, writes the configuration into its own temporary folder and starts the binary. Because the
 * ports and the file are kept, restart after kill brings the bridge back on the same endpoint.
 * restart throws while the old process still runs, so kill (or stop) must come first.
 */
#include "BridgeProcess.hpp"

#include <signal.h>

#include <stdexcept>

#include "FreePort.hpp"

namespace kelno_test {

// KELNO_BRIDGE_PATH is a macro the build must define, or this file does not compile.
std::string bridge_path() { return KELNO_BRIDGE_PATH; }

// Two calls of free_port can return the same number, so the broadcaster's port is drawn again
// until it differs from the channeler's.
BridgeProcess::BridgeProcess(const std::string& servers, const std::string& name,
                             const std::string& extra_config)
    : port(free_port()), broadcaster_port(free_port()) {
    while (broadcaster_port == port) broadcaster_port = free_port();
    // extra_config goes last and must bring its own line ends, as in
    // "kelno.bridge.max_in_flight=1024\n".
    config_path = dir.write("bridge.conf", "kelno.bridge.name=" + name +
                                               "\nkelno.channeler.port=" + std::to_string(port) +
                                               "\nkelno.broadcaster.port=" +
                                               std::to_string(broadcaster_port) +
                                               "\nkelno.nats.servers=" + servers +
                                               "\nkelno.jetstream.replicas=3\n" + extra_config);
    start();
}

BridgeProcess::~BridgeProcess() {
    // An empty result from stop means the bridge outlived SIGTERM's 15 s, so it is killed and
    // given 5 s more.
    if (child && !stop()) {
        child->signal(SIGKILL);
        child->waitExit(std::chrono::seconds(5));
    }
}

std::string BridgeProcess::endpoint() const { return "tcp://127.0.0.1:" + std::to_string(port); }

void BridgeProcess::start() {
    // Assigning replaces the previous ChildProcess, so after restart process() refers to the new
    // one.
    child = std::make_unique<ChildProcess>(std::vector<std::string>{bridge_path(), config_path});
    if (!child->waitForOut("Ready.\n", std::chrono::seconds(30)))
        throw std::runtime_error("kelno_bridge did not start\nout: " + child->out() +
                                 "\nerr: " + child->err());
}

void BridgeProcess::kill() {
    child->signal(SIGKILL);
    if (!child->waitExit(std::chrono::seconds(10)))
        throw std::runtime_error("kelno_bridge did not end after SIGKILL");
}

void BridgeProcess::restart() {
    if (child->running()) throw std::runtime_error("kelno_bridge runs still");
    start();
}

std::optional<int> BridgeProcess::stop() {
    // A child that has already ended gets no signal; a zero wait only collects its status.
    if (!child->running()) return child->waitExit(std::chrono::seconds(0));
    child->signal(SIGTERM);
    return child->waitExit(std::chrono::seconds(15));
}

}  // namespace kelno_test
