// Throughput through kelno_bridge on a three-server cluster with an R3
// stream, beside the limit of the path: a direct asynchronous JetStream
// publish with the C client, in the same run (bench/RESULTS.md, "Bridge").
//
//   kelno_bridge_bench [messages per case]
//
// Up: a peer in the place of a top node sends messages with up to 1,000
// awaiting their receipt, which the bridge sends after JetStream's PubAck.
// Down: messages published for one node are fetched by a peer polling as a
// reliable node does (acknowledge, then poll again at once).
#include <nats/nats.h>
#include <zmq.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "BridgeProcess.hpp"
#include "BridgeSite.hpp"
#include "ChildProcess.hpp"
#include "NatsCluster.hpp"
#include "RawPeer.hpp"
#include "StreamClient.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kelno_test::Frames;

// For example, 20,000 messages in 2.5 s give 8,000.
double per_second(int messages, Clock::duration took) {
    return messages / std::chrono::duration<double>(took).count();
}

// The limit: the C client publishing asynchronously, 1,024 awaiting PubAck.
double direct_publish(const std::string& servers, int messages, std::size_t size) {
    natsConnection* connection = nullptr;
    natsConnection_ConnectTo(&connection, servers.c_str());
    jsOptions options;
    jsOptions_Init(&options);
    // At most 1,024 asynchronous publishes await a PubAck at any time.
    options.PublishAsync.MaxPending = 1024;
    jsCtx* js = nullptr;
    natsConnection_JetStream(&js, connection, &options);
    const std::string data(size, 'x');
    const auto start = Clock::now();
    for (int i = 0; i < messages; ++i) {
        // A fresh MsgId for each message keeps JetStream's duplicate check from dropping any of
        // them.
        const std::string id = kelno_test::fresh_message_id();
        jsPubOptions publish;
        jsPubOptions_Init(&publish);
        publish.MsgId = id.c_str();
        js_PublishAsync(js, "kelno.bench.direct", data.data(), static_cast<int>(size), &publish);
    }
    jsPubOptions wait;
    jsPubOptions_Init(&wait);
    wait.MaxWait = 60000;
    // The clock stops only after all PubAcks have come, up to 60 s, so the rate counts
    // acknowledged messages.
    js_PublishAsyncComplete(js, &wait);
    const double rate = per_second(messages, Clock::now() - start);
    jsCtx_Destroy(js);
    natsConnection_Destroy(connection);
    return rate;
}

double up_through_bridge(const kelno_test::BridgeProcess& bridge, int messages, std::size_t size) {
    // The peer stands in for a top node, using the identity string as given.
    kelno_test::RawPeer top(ZMQ_DEALER, "benchtop|fwd|1");
    top.connect(bridge.endpoint());
    kelno_test::WireMessage message;
    message.payload = std::string(size, 'x');
    int sent = 0, receipts = 0;
    const auto start = Clock::now();
    while (receipts < messages) {
        // This is a window of at most 1,000 messages without a receipt: the first pass sends
        // 1,000, then each receipt lets one more go. Every reply counts as a receipt without being
        // inspected.
        while (sent < messages && sent - receipts < 1000) {
            message.id = kelno_test::fresh_message_id();
            top.send(message.frames());
            ++sent;
        }
        if (!top.receive(30s)) throw std::runtime_error("no receipt within 30 s");
        ++receipts;
    }
    return per_second(messages, Clock::now() - start);
}

double down_through_bridge(const kelno_test::BridgeProcess& bridge, const std::string& servers,
                           const std::string& node, int messages, std::size_t size) {
    {
        natsConnection* connection = nullptr;
        natsConnection_ConnectTo(&connection, servers.c_str());
        jsCtx* js = nullptr;
        natsConnection_JetStream(&js, connection, nullptr);
        const std::string data(size, 'x');
        // The last part of the subject is site_topic's "d". No MsgId is set here, so duplicate
        // checking does not apply.
        const std::string subject = "kelno.to." + node + ".d";
        for (int i = 0; i < messages; ++i)
            js_PublishAsync(js, subject.c_str(), data.data(), static_cast<int>(size), nullptr);
        js_PublishAsyncComplete(js, nullptr);
        jsCtx_Destroy(js);
        natsConnection_Destroy(connection);
    }
    kelno_test::RawPeer peer(ZMQ_DEALER, node + "|fwd|1");
    peer.connect(bridge.endpoint());
    int received = 0;
    const auto start = Clock::now();
    // The first poll goes out before the loop. After that, each message is acknowledged by its
    // "id" header and followed by the next poll, so one message is in flight at a time.
    peer.send(kelno_test::inbox_frames(node, "node"));
    while (received < messages) {
        auto message = peer.receive(30s);
        if (!message) throw std::runtime_error("nothing came down within 30 s");
        ++received;
        peer.send(kelno_test::ack_frames(kelno_test::header_of(*message, "id")));
        peer.send(kelno_test::inbox_frames(node, "node"));
    }
    return per_second(messages, Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
    // The default is 20,000 messages per case. A count that is not a number reads as 0.
    const int messages = argc > 1 ? std::atoi(argv[1]) : 20000;
    // Interrupting the bench leaves no nats-server or bridge process behind.
    kelno_test::kill_children_on_interrupt();
    kelno_test::NatsCluster cluster;
    // The bridge's max_in_flight is set to 1,024, the same number as the direct path's pending
    // limit.
    kelno_test::BridgeProcess bridge(cluster.serverList(), "bench",
                                     "kelno.bridge.max_in_flight=1024\n");
    std::cout << "| Path | 64 B msg/s | 1 KiB msg/s |\n|---|---|---|\n" << std::flush;
    // Rates are indexed [path][size]: path 0 is direct, 1 is up and 2 is down; size 0 is 64 B and
    // 1 is 1 KiB.
    double rates[3][2];
    const std::size_t sizes[2] = {64, 1024};
    // Each size uses its own node name (benchnode0, benchnode1), so messages published for the
    // first size never reach the second size's poller.
    for (int s = 0; s < 2; ++s) {
        rates[0][s] = direct_publish(cluster.serverList(), messages, sizes[s]);
        rates[1][s] = up_through_bridge(bridge, messages, sizes[s]);
        rates[2][s] = down_through_bridge(bridge, cluster.serverList(),
                                          "benchnode" + std::to_string(s), messages, sizes[s]);
    }
    const char* names[3] = {"direct JetStream publish, C client (the limit)",
                            "up through the bridge (receipt after PubAck)",
                            "down through the bridge (poll, message, ack)"};
    for (int p = 0; p < 3; ++p) {
        // 200 bytes holds each row, since the longest path name is under 60 characters. snprintf
        // would cut anything longer.
        char line[200];
        std::snprintf(line, sizeof line, "| %s | %.0f | %.0f |\n", names[p], rates[p][0], rates[p][1]);
        std::cout << line;
    }
    std::cout << "(" << messages << " messages per case, 3-server cluster on loopback, R3 stream)"
              << std::endl;
    return 0;
}
