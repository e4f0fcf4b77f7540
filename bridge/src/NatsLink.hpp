#pragma once

#include <nats/nats.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "BridgeEvents.hpp"
#include "BridgeSettings.hpp"

namespace kelno_bridge {

// The bridge's one connection to the NATS cluster and its JetStream context.
// It reconnects without limit; its callbacks (on the client's threads) only
// post events. Publishing is asynchronous: the PubAck, or the failure when
// none came within the publish wait, arrives as an event naming the id.
// Fetches for a node name run on a thread of their own, one after another,
// and their messages arrive as an event too.
class NatsLink {
public:
    NatsLink(const BridgeSettings& settings, BridgeEvents& events);
    ~NatsLink();
    NatsLink(const NatsLink&) = delete;
    NatsLink& operator=(const NatsLink&) = delete;

    // Waits until the stream can be looked up, and makes it when it is
    // absent; returns the start-up line saying which. Empty when `stop` said
    // to give up.
    std::string ensureStream(const std::function<bool()>& stop);

    // Hands `msg` to the client library (it takes it). False when it refused
    // it; the message is then destroyed.
    bool publish(natsMsg* msg, const std::string& id);
    // Asks for up to `batch` messages for `node_name` (answered by an event).
    void requestFetch(const std::string& node_name);
    // Publishes awaiting their PubAck.
    std::size_t inFlight() const { return in_flight.load(); }
    bool connected() const;
    std::string connectedUrl() const;

private:
    static void onPubAck(jsCtx*, natsMsg* msg, jsPubAck* ack, jsPubAckErr* error, void* closure);
    static void onDisconnected(natsConnection*, void* closure);
    static void onReconnected(natsConnection*, void* closure);
    static void onConnected(natsConnection*, void* closure);

    void fetchLoop();
    natsSubscription* subscriptionFor(const std::string& node_name, std::string& error);

    const BridgeSettings& settings;
    BridgeEvents& events;
    natsOptions* options = nullptr;
    natsConnection* connection = nullptr;
    jsCtx* js = nullptr;
    std::atomic<std::size_t> in_flight{0};

    std::mutex fetch_mutex;
    std::condition_variable fetch_wanted;
    std::deque<std::string> fetch_queue;
    bool stopping = false;
    std::map<std::string, natsSubscription*> subscriptions;  // the fetch thread's alone
    std::thread fetcher;
};

// The text of a client library status with its last error, for reports.
std::string nats_error(natsStatus status);

}  // namespace kelno_bridge
