/*
 * Runs a chaos test of the bridge. A NATS cluster, a bridge process and a two-node site (top, mid)
 * carry traffic both ways while faults are injected, either each once in order or at random from a
 * seed. Afterwards it checks two things. Every message mid acknowledged upward must be in the
 * stream exactly once. Every message JetStream acknowledged downward must have reached mid's
 * subscriber exactly once. TwoWayFlood makes and counts the traffic on its own threads, Faults
 * injects the faults, and run_bridge_chaos builds the pieces, stops the traffic, waits for late
 * messages and judges.
 */
#include "BridgeChaos.hpp"

#include <zmq.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "BridgeProcess.hpp"
#include "BridgeSite.hpp"
#include "NatsCluster.hpp"
#include "RawPeer.hpp"
#include "StreamClient.hpp"

namespace kelno_test {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Messages sent up carry no push route and application id "up", so they are published on
// <prefix>.to._.up.
const std::string up_subject = "kelno.to._.up";
// What the data centre publishes for node mid with application id "d".
const std::string down_subject = "kelno.to.mid.d";

// Traffic both ways through one site: a client of mid sends up (100 a
// second at most), the data centre publishes for mid (50 a second at most).
// Counts what was acknowledged (by mid up, by JetStream down) and what
// arrived at mid's subscriber.
class TwoWayFlood {
public:
    TwoWayFlood(DaemonProcess& mid, LocalClient& mid_subscriber, const std::string& servers)
        : publisher(servers), sender(ZMQ_DEALER) {
        // The sender is connected before the threads start, since sendUp uses it in its first
        // loop.
        sender.connect(mid.channelerEndpoint());
        senders.emplace_back([this] { sendUp(); });
        senders.emplace_back([this] { publishDown(); });
        reader = std::thread([this, &mid_subscriber] { receiveDown(mid_subscriber); });
    }
    ~TwoWayFlood() {
        stopSending();
        stopReading();
    }
    void stopSending() {
        sending = false;
        for (auto& thread : senders) {
            if (thread.joinable()) thread.join();
        }
    }
    void stopReading() {
        reading = false;
        if (reader.joinable()) reader.join();
    }
    // True once every message acknowledged down has arrived, false after `timeout`.
    bool waitForDown(std::chrono::seconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            if (missingDown() == 0) return true;
            std::this_thread::sleep_for(200ms);
        }
        return false;
    }
    std::size_t missingDown() {
        std::lock_guard<std::mutex> lock(mutex);
        std::size_t missing = 0;
        // Only acknowledged ids count; an id that arrived without a JetStream acknowledgement is
        // not missing.
        for (const auto& id : acked_down) missing += arrived.count(id) == 0 ? 1 : 0;
        return missing;
    }
    std::size_t ackedUp() {
        std::lock_guard<std::mutex> lock(mutex);
        return acked_up.size();
    }

    // Read once the threads are stopped.
    std::set<std::string> acked_up;
    std::set<std::string> acked_down;
    std::map<std::string, int> arrived;  // down, by id

private:
    void sendUp() {
        while (sending) {
            WireMessage message;
            message.app_id = "up";
            sender.send(message.frames());
            auto reply = sender.receive(2s);
            // A message is counted only when the reply names its id. A reply that is lost, or
            // later than two seconds, leaves it uncounted, so it need not be in the stream.
            if (reply && header_of(*reply, "msg_id") == message.id) {
                std::lock_guard<std::mutex> lock(mutex);
                acked_up.insert(message.id);
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    void publishDown() {
        int n = 0;
        while (sending) {
            const std::string id = "down-" + std::to_string(++n);
            // Counted only when the publish succeeded; ids run down-1, down-2 and so on.
            if (publisher.publish(down_subject, id, {{"Nats-Msg-Id", id}}, 1)) {
                std::lock_guard<std::mutex> lock(mutex);
                acked_down.insert(id);
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    void receiveDown(LocalClient& subscriber) {
        while (reading) {
            // The 200 ms timeout lets the loop see reading turn false.
            auto publication = subscriber.nextPublication(200ms);
            if (!publication) continue;
            std::lock_guard<std::mutex> lock(mutex);
            // Keyed by the publication's last frame; a count above one is a duplicate delivery.
            ++arrived[publication->back()];
        }
    }

    StreamClient publisher;
    RawPeer sender;
    std::mutex mutex;
    std::atomic<bool> sending{true};
    std::atomic<bool> reading{true};
    std::vector<std::thread> senders;
    std::thread reader;
};

// The system under faults, and the faults.
class Faults {
public:
    Faults(NatsCluster& cluster, BridgeProcess& bridge, Site& site, std::ostream& out)
        : cluster(cluster), bridge(bridge), site(site), out(out) {}

    void killNatsServer(int server, std::chrono::milliseconds down_for) {
        out << "  kill -9 nats-server " << server << ", " << down_for.count() << " ms" << std::endl;
        // Blocks for down_for, so traffic keeps running through the outage.
        cluster.kill(server);
        std::this_thread::sleep_for(down_for);
        cluster.start(server);
    }
    void killBridge(std::chrono::milliseconds down_for) {
        out << "  kill -9 the bridge, " << down_for.count() << " ms" << std::endl;
        bridge.kill();
        std::this_thread::sleep_for(down_for);
        bridge.restart();
    }
    void killTop() {
        out << "  kill -9 the top node" << std::endl;
        site.node(0).kill();
        // The top node is restarted at once, with no time down.
        site.node(0).restart();
    }
    void stopCluster(std::chrono::seconds stopped_for) {
        out << "  SIGSTOP the whole cluster, " << stopped_for.count() << " s" << std::endl;
        std::vector<std::unique_ptr<Paused>> stopped;
        // Every server is paused together. The Paused objects live only in this vector, which is
        // destroyed on return after the sleep.
        for (int i = 0; i < NatsCluster::_size; ++i)
            stopped.push_back(std::make_unique<Paused>(cluster.process(i)));
        std::this_thread::sleep_for(stopped_for);
    }

private:
    NatsCluster& cluster;
    BridgeProcess& bridge;
    Site& site;
    std::ostream& out;
};

void scripted_faults(Faults& faults) {
    // Each of the four faults runs once in a fixed order, with two seconds of traffic before and
    // between them and three seconds after.
    std::this_thread::sleep_for(2s);
    faults.killNatsServer(0, 3s);
    std::this_thread::sleep_for(2s);
    faults.killBridge(1s);
    std::this_thread::sleep_for(2s);
    faults.killTop();
    std::this_thread::sleep_for(2s);
    faults.stopCluster(10s);
    std::this_thread::sleep_for(3s);
}

void random_faults(Faults& faults, const BridgeChaosOptions& options, std::mt19937_64& random) {
    const auto end = Clock::now() + options.duration;
    // For example, 60 s with 10 events gives a 6 s gap, so each fault waits 0 to 3000 ms, then
    // takes its own time, then leaves 2 s of traffic.
    const auto gap = options.duration / std::max(1, options.events);
    for (int event = 0; event < options.events; ++event) {
        const auto pause = std::chrono::milliseconds(
            std::uniform_int_distribution<long>(0, std::chrono::milliseconds(gap).count() / 2)(random));
        std::this_thread::sleep_for(pause);
        // The four kinds are equally likely: one server killed for 0.5 to 5 s, the bridge killed
        // for up to 3 s, the top node restarted, or the whole cluster stopped for 2 to 10 s.
        switch (std::uniform_int_distribution<int>(0, 3)(random)) {
            case 0:
                faults.killNatsServer(std::uniform_int_distribution<int>(0, NatsCluster::_size - 1)(random),
                                      std::chrono::milliseconds(
                                          std::uniform_int_distribution<long>(500, 5000)(random)));
                break;
            case 1:
                faults.killBridge(std::chrono::milliseconds(
                    std::uniform_int_distribution<long>(0, 3000)(random)));
                break;
            case 2:
                faults.killTop();
                break;
            default:
                faults.stopCluster(std::chrono::seconds(
                    std::uniform_int_distribution<int>(2, 10)(random)));
                break;
        }
        std::this_thread::sleep_for(2s);  // traffic between two faults
    }
    while (Clock::now() < end) std::this_thread::sleep_for(100ms);
}

// How often each id is in the stream under the up subject.
std::map<std::string, int> stored_up(StreamClient& reader) {
    std::map<std::string, int> stored;
    for (const auto& message : reader.readAll()) {
        // at() throws for a message without Nats-Msg-Id; to_nats sets that header on every message
        // it builds.
        if (message.subject == up_subject) ++stored[message.headers.at("Nats-Msg-Id")];
    }
    return stored;
}

}  // namespace

bool run_bridge_chaos(const BridgeChaosOptions& options, std::ostream& out) {
    // A seed of 0 takes one from the clock. The seed is printed so the same fault choices can be
    // drawn again.
    const std::uint64_t seed =
        options.seed != 0 ? options.seed
                          : static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
    std::mt19937_64 random(seed);
    out << "bridge chaos: " << (options.scripted ? "each fault once" : "random faults") << ", seed "
        << seed << std::endl;

    NatsCluster cluster;
    BridgeProcess bridge(cluster.serverList());
    Site site(bridge.endpoint(), {"top", "mid"});
    // Built after the cluster, bridge and site, so it is destroyed before them and its threads
    // stop while the peers they talk to still run.
    TwoWayFlood flood(site.node(1), site.client(1), cluster.serverList());
    Faults faults(cluster, bridge, site, out);
    if (options.scripted) {
        scripted_faults(faults);
    } else {
        random_faults(faults, options, random);
    }
    flood.stopSending();
    out << "sending stopped; waiting for every acknowledged message" << std::endl;

    // Allows ninety seconds for every acknowledged down message to arrive, then three more for a
    // duplicate copy to show up before reading stops.
    const bool down_complete = flood.waitForDown(90s);
    std::this_thread::sleep_for(3s);  // a copy would come within a few polls
    flood.stopReading();

    StreamClient reader(cluster.serverList());
    // The stream is re-read every 500 ms until each acknowledged up id is stored or 90 s pass.
    auto stored = stored_up(reader);
    const auto deadline = Clock::now() + 90s;
    const auto all_stored = [&] {
        for (const auto& id : flood.acked_up) {
            if (stored.count(id) == 0) return false;
        }
        return true;
    };
    while (!all_stored() && Clock::now() < deadline) {
        std::this_thread::sleep_for(500ms);
        stored = stored_up(reader);
    }

    std::size_t up_missing = 0, up_twice = 0, down_missing = 0, down_twice = 0;
    for (const auto& id : flood.acked_up) up_missing += stored.count(id) == 0 ? 1 : 0;
    // Duplicates are counted over every stored id, whether acknowledged or not.
    for (const auto& entry : stored) up_twice += entry.second > 1 ? 1 : 0;
    for (const auto& id : flood.acked_down) down_missing += flood.arrived.count(id) == 0 ? 1 : 0;
    for (const auto& entry : flood.arrived) down_twice += entry.second > 1 ? 1 : 0;
    out << "up: " << flood.acked_up.size() << " acknowledged by mid, " << stored.size()
        << " in the stream, " << up_missing << " missing, " << up_twice << " twice\n"
        << "down: " << flood.acked_down.size() << " acknowledged by JetStream, "
        << flood.arrived.size() << " arrived, " << down_missing << " missing, " << down_twice
        << " twice" << std::endl;
    // Each direction needs more than 100 acknowledged messages, or the run proves too little and
    // fails.
    const bool traffic = flood.acked_up.size() > 100 && flood.acked_down.size() > 100;
    if (!traffic) out << "too little traffic went through to judge" << std::endl;
    const bool ok = down_complete && up_missing == 0 && up_twice == 0 && down_missing == 0 &&
                    down_twice == 0 && traffic;
    // The bridge's standard error is printed only on failure.
    if (!ok) out << "bridge stderr:\n" << bridge.process().err() << std::endl;
    out << (ok ? "bridge chaos passed" : "bridge chaos failed") << std::endl;
    return ok;
}

}  // namespace kelno_test
