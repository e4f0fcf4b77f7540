#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <cplt/Socket.hpp>
#include <kelnom/Message.hpp>
#include <kelnom/Receiver.hpp>
#include <kelnom/Sender.hpp>

#include "BridgeEvents.hpp"
#include "BridgeSettings.hpp"
#include "BridgeStats.hpp"
#include "HandshakeRefusals.hpp"
#include "NatsLink.hpp"
#include "ZapHandler.hpp"

namespace kelno_bridge {

// The upstream side of the node protocol, with JetStream as its store.
//
// Up: a message from a top node is published to JetStream, and its receipt
// goes down only when the PubAck has come; no PubAck (a lost link, a lost
// leader), no receipt, and the top node resends. A copy that arrives while
// the first waits for its PubAck waits with it.
//
// Down: a node's poll under a name is answered with the oldest message
// taken from that name's durable consumer and not yet acknowledged by the
// node; the same one again at every poll until the node's acknowledgement
// comes, which is passed on to JetStream. A poll that finds nothing waits
// for the fetch it starts and is answered when messages come.
class Bridge {
public:
    // A ROUTER that top nodes send on, with its sender and receiver: the
    // channeler, or the secure port. Replies go back on the port the request
    // came in on. Never moved: the sender and receiver point at the socket.
    struct Port {
        Port();
        cplt::Socket socket;
        kelnom::Sender sender;
        kelnom::Receiver receiver;
    };

    Bridge(const BridgeSettings& settings, NatsLink& link, BridgeEvents& events);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // One request from a port.
    void serveOne(Port& port);
    // What the NATS side has told since the last call.
    void handleEvents();
    // The statistics document when due; how long the loop may wait.
    std::chrono::milliseconds publishStatsWhenDue(std::chrono::milliseconds longest);

    Port channeler;
    // With kelno.secure.port: the ZAP handler, bound before the port so that
    // no peer it has not let in is ever read, and the port.
    kelnod::HandshakeRefusals refusals;
    std::unique_ptr<kelnod::ZapHandler> zap;
    std::unique_ptr<Port> secure;
    std::optional<cplt::Socket> broadcaster;

private:
    // Where a reply goes: the peer's identity on the port it used.
    struct Peer {
        Port* port;
        std::string identity;
    };
    struct Delivery {
        natsMsg* msg;
        std::unique_ptr<kelnom::Message> message;
        bool redelivered = false;
        bool handed = false;
    };
    struct NodeQueue {
        std::deque<Delivery> items;
        bool fetching = false;
        std::optional<Peer> waiting_peer;
    };

    void handleMessage(std::unique_ptr<kelnom::Message> message, const Peer& peer);
    void handleInbox(const std::string& name, const Peer& peer);
    void handleAck(const std::string& id);
    void published(const std::string& id, bool duplicate);
    void publishFailed(const std::string& id_and_detail);
    void fetched(const std::string& name, std::vector<natsMsg*> messages);
    void handOver(NodeQueue& queue, const Peer& peer);
    void fetchFor(const std::string& name, NodeQueue& queue);
    template <typename Request>
    void sendTo(const Peer& peer, const Request& request);

    const BridgeSettings& settings;
    NatsLink& link;
    BridgeEvents& events;
    BridgeStats stats;
    bool link_up = true;
    std::chrono::steady_clock::time_point link_lost_at;
    bool publish_failure_reported = false;
    std::set<std::string> fetch_failures_reported;

    std::map<std::string, std::vector<Peer>> awaiting_pub_ack;  // id -> peers
    std::map<std::string, NodeQueue> node_queues;                      // by node name
    std::map<std::string, std::string> queued_ids;                     // id -> node name

    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point next_stats;
};

}  // namespace kelno_bridge
