#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <cplt/WakeUp.hpp>

typedef struct __natsMsg natsMsg;

namespace kelno_bridge {

// What the NATS client's threads and the fetch thread tell the main loop.
// They only queue it and wake the loop; the loop alone touches the node
// port and the bridge's state.
struct BridgeEvent {
    enum class Kind { published, publish_failed, link_lost, link_back, fetched, fetch_failed };
    Kind kind;
    std::string text;                 // published: the message id; otherwise the detail
    bool duplicate = false;           // published: JetStream had it already
    std::vector<natsMsg*> messages;   // fetched: owned by the receiver of the event
};

class BridgeEvents {
public:
    BridgeEvents() = default;
    // Messages fetched but never taken (the bridge stopped) are released.
    ~BridgeEvents();
    BridgeEvents(const BridgeEvents&) = delete;
    BridgeEvents& operator=(const BridgeEvents&) = delete;

    void post(BridgeEvent event);
    // Everything queued so far, oldest first.
    std::deque<BridgeEvent> take();
    int fd() const { return wake_up.fd(); }

private:
    std::mutex mutex;
    std::deque<BridgeEvent> queue;
    cplt::WakeUp wake_up;
};

}  // namespace kelno_bridge
