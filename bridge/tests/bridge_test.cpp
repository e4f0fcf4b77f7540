// kelno_bridge with real processes: a three-server NATS cluster with an R3
// stream, reliable kelnod chains with store files above which the bridge
// stands, and the C client in the data centre's place.
#include <gtest/gtest.h>
#include <signal.h>
#include <zmq.h>

#include <nlohmann/json.hpp>

#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "BridgeChaos.hpp"
#include "BridgeProcess.hpp"
#include "BridgeSite.hpp"
#include "DaemonProcess.hpp"
#include "FreePort.hpp"
#include "LocalClient.hpp"
#include "NatsCluster.hpp"
#include "RawPeer.hpp"
#include "StreamClient.hpp"
#include "TempDir.hpp"

namespace kelno_test {
namespace {

using namespace std::chrono_literals;

const std::string& topic = site_topic;

std::string payload_of(const Frames& publication) { return publication.back(); }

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
    BridgeProcess bridge(cluster.serverList(), "bridge", "kelno.stats.interval=1\n");
    EXPECT_TRUE(bridge.process().waitForOut("Stream KELNO: made (subjects kelno.>, 3 replicas", 0ms))
        << bridge.process().out();
    RawPeer statistics(ZMQ_SUB);
    statistics.connect("tcp://127.0.0.1:" + std::to_string(bridge.broadcasterPort()));
    statistics.subscribe("kelno.stats");
    Site site(bridge.endpoint(), {"top", "mid"});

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

    // The bridge's statistics document counts them (the probes of the local
    // clients too).
    nlohmann::json document;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto frames = statistics.receive(2s);
        if (!frames) continue;
        document = nlohmann::json::parse(frames->back());
        if (document["acknowledged_by_jetstream"].get<std::size_t>() >= sent.size()) break;
    }
    EXPECT_EQ(document["node"], "bridge");
    EXPECT_GE(document["published"].get<std::size_t>(), sent.size()) << document;
    EXPECT_GE(document["acknowledged_by_jetstream"].get<std::size_t>(), sent.size()) << document;
    EXPECT_EQ(document["publish_failures"], 0) << document;
    EXPECT_EQ(document["link"]["connected"], true) << document;
}

// Down: a message published in the data centre for mid reaches mid's
// subscribers once, and one for a node two levels below the top reaches it;
// the first carries no Kelno header at all, the second all of them.
TEST_F(BridgeTest, MessagesPublishedForANodeReachItOnceAtAnyDepth) {
    NatsCluster cluster;
    BridgeProcess bridge(cluster.serverList());
    Site site(bridge.endpoint(), {"top", "mid", "low"});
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
    Site site_a(bridge_a.endpoint(), {"top-a", "mid-a"});
    Site site_b(bridge_b.endpoint(), {"top-b", "mid-b"});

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

// Every acknowledged message arrives, none twice, through: a NATS server of
// three killed; the bridge killed and restarted; the top node killed and
// restarted; the whole cluster stopped for 10 s (the short chaos run).
TEST_F(BridgeTest, UnderAFloodBothWaysFaultsLoseNothingAndDuplicateNothing) {
    std::ostringstream out;
    EXPECT_TRUE(run_bridge_chaos(BridgeChaosOptions{}, out)) << out.str();
    std::cout << out.str();
}

// Runs kelnod --generate-keys; the public key it prints.
std::string generate_keys(const std::string& path) {
    ChildProcess generator({kelnod_path(), "--generate-keys", path});
    EXPECT_EQ(generator.waitExit(), 0) << generator.err();
    std::string key = generator.out();
    if (!key.empty() && key.back() == '\n') key.pop_back();
    return key;
}

// The secure port, as kelnod's: a top node with an authorized key is heard
// over CURVE; one with another key is refused, and the bridge says so.
TEST_F(BridgeTest, ATopNodeWithAnAuthorizedKeyIsHeardOverCurveAndOthersAreNot) {
    TempDir keys;
    const std::string bridge_key = generate_keys(keys.path() + "/bridge.key");
    const std::string top_key = generate_keys(keys.path() + "/top.key");
    generate_keys(keys.path() + "/stranger.key");
    const std::string authorized = keys.write("authorized_keys", top_key + "  # top\n");
    const int secure_port = free_port();
    NatsCluster cluster;
    BridgeProcess bridge(cluster.serverList(), "bridge",
                         "kelno.secure.port=" + std::to_string(secure_port) +
                             "\nkelno.secure.key_file=" + keys.path() + "/bridge.key" +
                             "\nkelno.secure.authorized_keys=" + authorized + "\n");
    EXPECT_TRUE(bridge.process().waitForOut("Secure port: [" + std::to_string(secure_port) +
                                                "] CURVE, public key " + bridge_key,
                                            0ms))
        << bridge.process().out();

    const auto curve_node = [&](const std::string& name, const TempDir& stores) {
        DaemonOptions options =
            reliable_node(name, "tcp://127.0.0.1:" + std::to_string(secure_port), stores);
        options.extra_config += "kelno.secure.key_file=" + keys.path() + "/" + name +
                                ".key\nkelno.forwarder.server_key=" + bridge_key + "\n";
        return options;
    };
    TempDir stores;
    DaemonProcess top(curve_node("top", stores));
    DaemonProcess stranger(curve_node("stranger", stores));
    LocalClient top_client(top, {topic});
    LocalClient stranger_client(stranger, {topic});
    WireMessage from_top, from_stranger;
    ASSERT_TRUE(send_from(top_client, from_top));
    ASSERT_TRUE(send_from(stranger_client, from_stranger));

    StreamClient reader(cluster.serverList());
    const auto stored = stream_with(reader, 1);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].headers.at("Nats-Msg-Id"), from_top.id);
    EXPECT_TRUE(bridge.process().waitForErr("secure port: refused", 10s)) << bridge.process().err();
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
        {"kelno.nats.servers=nats://x:1\nkelno.secure.port=5557\n", "set kelno.secure.key_file"},
        {"kelno.nats.servers=nats://x:1\nkelno.secure.port=5557\nkelno.secure.key_file=/nonexistent\n",
         "kelno.secure.key_file: "},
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
