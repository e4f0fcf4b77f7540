/*
 * Queues events from NATS-side threads under a mutex and wakes the loop through a pollable fd.
 * take drains the wake-up before swapping the queue, so a later post wakes it again.
 */
#include "BridgeEvents.hpp"

#include <nats/nats.h>

namespace kelno_bridge {

BridgeEvents::~BridgeEvents() {
    for (auto& event : queue) {
        for (natsMsg* msg : event.messages) natsMsg_Destroy(msg);
    }
}

void BridgeEvents::post(BridgeEvent event) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        queue.push_back(std::move(event));
    }
    wake_up.wake();
}

std::deque<BridgeEvent> BridgeEvents::take() {
    wake_up.drain();
    std::lock_guard<std::mutex> lock(mutex);
    std::deque<BridgeEvent> taken;
    taken.swap(queue);
    return taken;
}

}  // namespace kelno_bridge
