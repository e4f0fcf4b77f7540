/*
 * Starts a real kelnod for a test and controls its life. The constructor draws two distinct free
 * loopback ports, writes a configuration naming them into a temporary directory, and launches the
 * binary through ChildProcess, returning only once the daemon answers a registry query on its
 * channeler. stop() polls, then sends SIGTERM with a bounded wait; the destructor falls back to
 * SIGKILL when that fails. restart() reuses the same ports and file, so the previous process must
 * have ended first. kelnod_path and program_path map names to binaries of the build tree.
 */
#include "DaemonProcess.hpp"

#include <signal.h>
#include <zmq.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "FreePort.hpp"
#include "RawPeer.hpp"

namespace kelno_test {

namespace {

// One "key=value" line per setting; the upstream line appears only when set, and extra_config is
// appended raw, so it must end with its own newline. Example: node "node", ports 5000 and 5001,
// interval 1 give
// "kelno.node_name=node\nkelno.channeler.port=5000\nkelno.broadcaster.port=5001\nkelno.inbox_interval=1\n".
std::string generate_config(const DaemonOptions& options, int channeler_port,
                            int broadcaster_port) {
    std::string text;
    text += "kelno.node_name=" + options.node_name + "\n";
    text += "kelno.channeler.port=" + std::to_string(channeler_port) + "\n";
    text += "kelno.broadcaster.port=" + std::to_string(broadcaster_port) + "\n";
    text += "kelno.inbox_interval=" + std::to_string(options.inbox_interval) + "\n";
    if (options.upstream) text += "kelno.forwarder.remote=" + *options.upstream + "\n";
    text += options.extra_config;
    return text;
}

// Several tries: a query sent before the daemon bound its channeler may be
// lost with the connection attempt that carried it.
bool answers_registry_query(const std::string& endpoint, ChildProcess& child) {
    constexpr int attempts = 5;
    constexpr auto wait_per_attempt = std::chrono::milliseconds(2000);
    for (int attempt = 0; attempt < attempts; ++attempt) {
        // A child that has already ended cannot answer, so this gives up at once instead of
        // spending up to 5 × 2 s = 10 s on tries.
        if (child.waitExit(std::chrono::milliseconds(0))) return false;
        // A plain libzmq peer: the helper must not hide our own libraries' faults.
        RawPeer dealer(ZMQ_DEALER);
        dealer.connect(endpoint);
        dealer.trySend(registry_query_frames());  // a query not taken is one more try
        if (dealer.receive(wait_per_attempt)) return true;
    }
    return false;
}

}  // namespace

DaemonProcess::DaemonProcess(DaemonOptions daemon_options, std::vector<std::string> environment)
    : options(std::move(daemon_options)),
      environment(std::move(environment)),
      channeler_port(free_port()),
      broadcaster_port(free_port()) {
    while (broadcaster_port == channeler_port) broadcaster_port = free_port();
    // The ports must be fixed before the file is written, because the file carries them; dir is
    // declared before the ports, so it already exists here.
    config_path =
        dir.write("kelnod.conf", generate_config(options, channeler_port, broadcaster_port));
    start();
}

void DaemonProcess::start() {
    ChildOptions child_options;
    child_options.environment = environment;
    child = std::make_unique<ChildProcess>(std::vector<std::string>{kelnod_path(), config_path},
                                           child_options);
    // The thrown message carries everything the child wrote so far; the ChildProcess held in child
    // is still destroyed, which kills and reaps it.
    if (!answers_registry_query(channelerEndpoint(), *child)) {
        throw std::runtime_error("kelnod did not answer on " + channelerEndpoint() +
                                 "\nout: " + child->out() + "\nerr: " + child->err());
    }
}

DaemonProcess::~DaemonProcess() {
    // stop() yields nothing only when SIGTERM left the daemon running for 10 s; the SIGKILL wait's
    // result is ignored because a destructor must not throw.
    if (!stop()) {
        child->signal(SIGKILL);
        child->waitExit(std::chrono::seconds(5));
    }
}

void DaemonProcess::kill() {
    child->signal(SIGKILL);
    // Throwing stops a test that would otherwise go on beside a node that is still alive.
    if (!child->waitExit(std::chrono::seconds(10))) {
        throw std::runtime_error("kelnod did not end after SIGKILL");
    }
}

void DaemonProcess::restart() {
    // A zero timeout makes this a poll: a status means the process has ended.
    if (!child->waitExit(std::chrono::milliseconds(0))) {
        throw std::runtime_error("restart() needs the previous kelnod to have ended");
    }
    // A port of an ended process can be bound again at once: ZeroMQ binds
    // with SO_REUSEADDR.
    start();
}

std::string DaemonProcess::channelerEndpoint() const {
    return "tcp://127.0.0.1:" + std::to_string(channeler_port);
}

std::string DaemonProcess::broadcasterEndpoint() const {
    return "tcp://127.0.0.1:" + std::to_string(broadcaster_port);
}

std::optional<int> DaemonProcess::stop() {
    // An already ended daemon is not signalled again; its status is returned as is.
    if (auto status = child->waitExit(std::chrono::milliseconds(0))) return status;
    child->signal(SIGTERM);
    return child->waitExit(std::chrono::seconds(10));
}

std::string kelnod_path() {
    // Another build of kelnod, to run a test against it (before and after a change).
    if (const char* other = std::getenv("KELNO_TEST_KELNOD")) return other;
    return KELNO_KELNOD_PATH;
}

std::string program_path(const std::string& name) {
    if (name == "kelnod") return KELNO_KELNOD_PATH;
    if (name == "kelno_prompt") return KELNO_PROMPT_PATH;
    if (name == "kelno_mirror_json") return KELNO_MIRROR_JSON_PATH;
    if (name == "kelno_json_tester") return KELNO_JSON_TESTER_PATH;
    if (name == "kelno_stats") return KELNO_STATS_PATH;
    if (name == "kelno_top") return KELNO_TOP_PATH;
    // A misspelt name fails the test loudly instead of starting some other program.
    throw std::invalid_argument("unknown program " + name);
}

}  // namespace kelno_test
