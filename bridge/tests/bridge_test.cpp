// kelno_bridge with real processes: a three-server NATS cluster with an R3
// stream, reliable kelnod chains with store files above which the bridge
// stands, and the C client in the data centre's place.
#include <gtest/gtest.h>
#include <signal.h>
#include <zmq.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "BridgeProcess.hpp"
#include "DaemonProcess.hpp"
#include "LocalClient.hpp"
#include "NatsCluster.hpp"
#include "RawPeer.hpp"
#include "StreamClient.hpp"
#include "TempDir.hpp"

namespace kelno_test {
namespace {

using namespace std::chrono_literals;

const std::string topic = "d";

std::string header_of(const Frames& frames, const std::string& key) {
    for (const auto& frame : frames) {
        if (frame.rfind(key + "|", 0) == 0) return frame.substr(key.size() + 1);
    }
    return {};
}

std::string payload_of(const Frames& publication) { return publication.back(); }

// A reliable node with a store file, resending after 2 s.
DaemonOptions reliable_node(const std::string& name, const std::string& upstream,
                            const TempDir& stores) {
    DaemonOptions options;
    options.node_name = name;
    options.upstream = upstream;
    options.inbox_interval = 1;
    options.extra_config = "kelno.chain.reliable=true\nkelno.chain.resend_after=2\n"
                           "kelno.store.path=" + stores.path() + "/" + name + ".db\n";
    return options;
}

// A site: a top node under a bridge, and nodes below it in a line.
class Site {
public:
    Site(const BridgeProcess& bridge, const std::vector<std::string>& names) {
        std::string upstream = bridge.endpoint();
        for (const auto& name : names) {
            nodes.push_back(std::make_unique<DaemonProcess>(reliable_node(name, upstream, stores)));
            upstream = nodes.back()->channelerEndpoint();
            clients.push_back(
                std::make_unique<LocalClient>(*nodes.back(), std::vector<std::string>{topic}));
        }
    }
    DaemonProcess& node(std::size_t i) { return *nodes.at(i); }
    LocalClient& client(std::size_t i) { return *clients.at(i); }

private:
    TempDir stores;
    std::vector<std::unique_ptr<DaemonProcess>> nodes;
    std::vector<std::unique_ptr<LocalClient>> clients;
};

// Sends one message from a node's local client; true once the node took it.
bool send_from(LocalClient& client, const WireMessage& message) {
    auto reply = client.request(message.frames());
    return reply && header_of(*reply, "msg_id") == message.id;
}

// The stream's messages but the probes of the local clients (LocalClient).
std::vector<StoredMessage> without_probes(std::vector<StoredMessage> messages) {
    std::vector<StoredMessage> kept;
    for (auto& message : messages) {
        if (message.subject != "kelno.to._.kelno-test-probe") kept.push_back(std::move(message));
    }
    return kept;
}

// Reads the stream until it holds `count` messages (or the time is up).
std::vector<StoredMessage> stream_with(StreamClient& reader, std::size_t count,
                                       std::chrono::seconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto messages = without_probes(reader.readAll());
    while (messages.size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(200ms);
        messages = without_probes(reader.readAll());
    }
    return messages;
}

// Publications seen by one client, by payload, until `quiet` passes with none.
std::map<std::string, int> publications(LocalClient& client, std::chrono::milliseconds quiet) {
    std::map<std::string, int> seen;
    while (auto publication = client.nextPublication(quiet)) ++seen[payload_of(*publication)];
    return seen;
}

class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (nats_server_path().empty()) GTEST_SKIP() << "nats-server is not installed";
    }
};

// Up: what a chain passes up is in the stream once each, under its subject,
// with its id as Nats-Msg-Id and its Kelno headers; names NATS forbids in a
// subject are escaped.
TEST_F(BridgeTest, MessagesFromAChainAreInTheStreamOnceWithIdAndHeaders) {
    NatsCluster cluster;
    BridgeProcess bridge(cluster.serverList());
    EXPECT_TRUE(bridge.process().waitForOut("Stream KELNO: made (subjects kelno.>, 3 replicas", 0ms))
        << bridge.process().out();
    Site site(bridge, {"top", "mid"});

    struct Case {
        std::vector<std::string> routes;
        std::string app_id;
        std::string subject;
    };
    const std::vector<Case> cases = {
        {{}, "d", "kelno.to._.d"},
        {{"far"}, "d", "kelno.to.far.d"},
        {{"a.b", "c"}, "x*y z>", "kelno.to.a%2Eb.x%2Ay%20z%3E"},
        {{"_"}, "%", "kelno.to.%5F.%25"},
    };
    std::map<std::string, const Case*> sent;  // by id
    for (int round = 0; round < 5; ++round) {
        for (const auto& each : cases) {
            WireMessage message;
            message.routes = each.routes;
            message.app_id = each.app_id;
            message.payload = "payload " + message.id;
            ASSERT_TRUE(send_from(site.client(1), message));
            sent[message.id] = &each;
        }
    }

    StreamClient reader(cluster.serverList());
    const auto stored = stream_with(reader, sent.size());
    ASSERT_EQ(stored.size(), sent.size());
    std::set<std::string> seen;
    for (const auto& message : stored) {
        const std::string id = message.headers.at("Nats-Msg-Id");
        ASSERT_TRUE(sent.count(id)) << id;
        EXPECT_TRUE(seen.insert(id).second) << "twice: " << id;
        const Case& expected = *sent[id];
        EXPECT_EQ(message.subject, expected.subject);
        EXPECT_EQ(message.data, "payload " + id);
        EXPECT_EQ(message.headers.at("Kelno-id"), id);
        EXPECT_EQ(message.headers.at("Kelno-valid_for"), "20");
        EXPECT_EQ(message.headers.at("Kelno-p_type"), "text");
        EXPECT_EQ(message.headers.at("Kelno-origin"), "mid,top,");
        EXPECT_EQ(message.routes.size(), expected.routes.size());
    }
}

// Down: a message published in the data centre for mid reaches mid's
// subscribers once, and one for a node two levels below the top reaches it;
// the first carries no Kelno header at all, the second all of them.
TEST_F(BridgeTest, MessagesPublishedForANodeReachItOnceAtAnyDepth) {
    NatsCluster cluster;
    BridgeProcess bridge(cluster.serverList());
    Site site(bridge, {"top", "mid", "low"});
    StreamClient publisher(cluster.serverList());

    ASSERT_TRUE(publisher.publish("kelno.to.mid.d", "for mid"));
    ASSERT_TRUE(publisher.publish("kelno.to.low.d", "for low",
                                  {{"Nats-Msg-Id", "5d0a9b3e-0000-4000-8000-000000000001"},
                                   {"Kelno-id", "5d0a9b3e-0000-4000-8000-000000000001"},
                                   {"Kelno-app_id", "d"},
                                   {"Kelno-valid_for", "0"},
                                   {"Kelno-ack_mode", "0"},
                                   {"Kelno-origin", ","},
                                   {"Kelno-p_type", "text"},
                                   {"Kelno-route", "low"}}));

    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::map<std::string, int> at_mid, at_low;
    while ((at_mid["for mid"] == 0 || at_low["for low"] == 0) &&
           std::chrono::steady_clock::now() < deadline) {
        for (auto& [text, count] : publications(site.client(1), 200ms)) at_mid[text] += count;
        for (auto& [text, count] : publications(site.client(2), 200ms)) at_low[text] += count;
    }
    // Anything late would be a second copy.
    for (auto& [text, count] : publications(site.client(1), 3s)) at_mid[text] += count;
    for (auto& [text, count] : publications(site.client(2), 1s)) at_low[text] += count;
    EXPECT_EQ(at_mid["for mid"], 1);
    EXPECT_EQ(at_low["for low"], 1);
    EXPECT_EQ(at_mid["for low"], 0);
    EXPECT_EQ(at_low["for mid"], 0);
}

// Across sites: two chains under two bridges on one cluster; a message from
// site A addressed to a node of site B arrives there once.
TEST_F(BridgeTest, AMessageFromOneSiteReachesANodeOfAnotherOnce) {
    NatsCluster cluster;
    BridgeProcess bridge_a(cluster.serverList(), "bridge-a");
    BridgeProcess bridge_b(cluster.serverList(), "bridge-b");
    EXPECT_TRUE(bridge_b.process().waitForOut("Stream KELNO: found", 0ms)) << bridge_b.process().out();
    Site site_a(bridge_a, {"top-a", "mid-a"});
    Site site_b(bridge_b, {"top-b", "mid-b"});

    WireMessage message;
    message.routes = {"mid-b"};
    message.app_id = topic;
    message.payload = "from a to b";
    ASSERT_TRUE(send_from(site_a.client(1), message));

    std::map<std::string, int> at_b;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (at_b["from a to b"] == 0 && std::chrono::steady_clock::now() < deadline) {
        for (auto& [text, count] : publications(site_b.client(1), 200ms)) at_b[text] += count;
    }
    for (auto& [text, count] : publications(site_b.client(1), 3s)) at_b[text] += count;
    EXPECT_EQ(at_b["from a to b"], 1);
}

// Traffic both ways through one site while faults happen: a client of mid
// sends up, the data centre publishes for mid. Counts what was acknowledged
// (by mid up, by JetStream down) and what arrived.
class TwoWayFlood {
public:
    TwoWayFlood(DaemonProcess& mid, LocalClient& mid_subscriber, const std::string& servers)
        : publisher(servers), sender(ZMQ_DEALER) {
        sender.connect(mid.channelerEndpoint());
        threads.emplace_back([this] { sendUp(); });
        threads.emplace_back([this] { publishDown(); });
        reader = std::thread([this, &mid_subscriber] { receiveDown(mid_subscriber); });
    }
    ~TwoWayFlood() {
        stop();
        reading = false;
        if (reader.joinable()) reader.join();
    }

    void stop() {
        sending = false;
        for (auto& thread : threads) {
            if (thread.joinable()) thread.join();
        }
    }
    // Waits until every message published down has arrived, then stops reading.
    bool waitForDown(std::chrono::seconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                bool all = true;
                for (const auto& id : acked_down) all = all && arrived.count(id) != 0;
                if (all) break;
            }
            std::this_thread::sleep_for(200ms);
        }
        // Copies would come within a few polls.
        std::this_thread::sleep_for(3s);
        reading = false;
        if (reader.joinable()) reader.join();
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& id : acked_down) {
            if (arrived.count(id) == 0) return false;
        }
        return true;
    }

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
            if (publisher.publish("kelno.to.mid.d", id, {{"Nats-Msg-Id", id}}, 1)) {
                std::lock_guard<std::mutex> lock(mutex);
                acked_down.insert(id);
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    void receiveDown(LocalClient& subscriber) {
        while (reading) {
            auto publication = subscriber.nextPublication(200ms);
            if (!publication) continue;
            std::lock_guard<std::mutex> lock(mutex);
            ++arrived[payload_of(*publication)];
        }
    }

    StreamClient publisher;
    RawPeer sender;
    std::mutex mutex;
    std::atomic<bool> sending{true};
    std::atomic<bool> reading{true};
    std::vector<std::thread> threads;  // the senders
    std::thread reader;
};

// Every acknowledged message arrives, none twice, through: a NATS server of
// three killed; the bridge killed and restarted; the top node killed and
// restarted; the whole cluster stopped for 10 s.
TEST_F(BridgeTest, UnderAFloodBothWaysFaultsLoseNothingAndDuplicateNothing) {
    NatsCluster cluster;
    auto bridge = std::make_unique<BridgeProcess>(cluster.serverList());
    Site site(*bridge, {"top", "mid"});
    TwoWayFlood flood(site.node(1), site.client(1), cluster.serverList());

    std::this_thread::sleep_for(2s);
    cluster.kill(0);
    std::this_thread::sleep_for(3s);
    cluster.start(0);
    std::this_thread::sleep_for(2s);
    bridge->kill();
    std::this_thread::sleep_for(1s);
    bridge->restart();
    std::this_thread::sleep_for(2s);
    site.node(0).kill();
    site.node(0).restart();
    std::this_thread::sleep_for(2s);
    {
        std::vector<std::unique_ptr<Paused>> stopped;
        for (int i = 0; i < NatsCluster::_size; ++i)
            stopped.push_back(std::make_unique<Paused>(cluster.process(i)));
        std::this_thread::sleep_for(10s);
    }
    std::this_thread::sleep_for(3s);
    flood.stop();

    EXPECT_TRUE(bridge->process().waitForErr("NATS link lost", 0ms)) << bridge->process().err();
    EXPECT_TRUE(flood.waitForDown(60s)) << flood.acked_down.size() << " published down";
    for (const auto& id : flood.acked_down) EXPECT_EQ(flood.arrived[id], 1) << id;
    for (const auto& [id, count] : flood.arrived) EXPECT_EQ(count, 1) << id;

    StreamClient reader(cluster.serverList());
    std::map<std::string, int> stored;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (true) {
        stored.clear();
        for (const auto& message : reader.readAll()) {
            if (message.subject == "kelno.to._.up") ++stored[message.headers.at("Nats-Msg-Id")];
        }
        bool all = true;
        for (const auto& id : flood.acked_up) all = all && stored.count(id) != 0;
        if (all || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_GT(flood.acked_up.size(), 100u);
    EXPECT_GT(flood.acked_down.size(), 100u);
    for (const auto& id : flood.acked_up) EXPECT_EQ(stored[id], 1) << id;
    for (const auto& [id, count] : stored) EXPECT_EQ(count, 1) << id;
}

// A bad setting ends the bridge at start with status 1 and one line.
TEST(BridgeSettings, ABadValueIsRefusedAtStartWithOneLine) {
    struct Case {
        std::string config;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"", "kelno.nats.servers is required"},
        {"kelno.nats.servers=http://x:1\n", "is not a nats://host:port or tls://host:port URL"},
        {"kelno.nats.servers=nats://x:1\nkelno.jetstream.replicas=7\n", "kelno.jetstream.replicas"},
        {"kelno.nats.servers=nats://x:1\nkelno.jetstream.stream=a.b\n", "kelno.jetstream.stream"},
        {"kelno.nats.servers=nats://x:1\nkelno.jetstream.subject_prefix=a.*\n",
         "kelno.jetstream.subject_prefix"},
        {"kelno.nats.servers=nats://x:1\nkelno.nats.user=u\n", "kelno.nats.password"},
        {"kelno.nats.servers=nats://x:1\nkelno.nats.creds=/nonexistent\n", "kelno.nats.creds"},
        {"kelno.nats.servers=nats://x:1\nkelno.channeler.port=0\n", "kelno.channeler.port"},
        {"kelno.nats.servers=nats://x:1\nkelno.jetstream.duplicate_window=ten\n",
         "kelno.jetstream.duplicate_window"},
        {"kelno.nats.servers=nats://x:1\nkelno.stats.interval=5\n", "needs kelno.broadcaster.port"},
    };
    TempDir dir;
    for (const auto& each : cases) {
        const std::string path = dir.write("bridge.conf", each.config);
        ChildProcess bridge({bridge_path(), path});
        EXPECT_EQ(bridge.waitExit(), 1) << each.config;
        EXPECT_NE(bridge.err().find(each.says), std::string::npos) << each.config << bridge.err();
        EXPECT_EQ(count_of(bridge.err(), "\n"), 1u) << bridge.err();
    }
}

}  // namespace
}  // namespace kelno_test
