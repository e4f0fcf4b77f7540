#include "MainLoop.hpp"

#include <chrono>

#include <cplt/Exception.hpp>

namespace kelnod {

void run_until_terminated(cplt::InputSelector& selector, NodeParts& node,
                          StatsPublisher& statistics, ServiceControl service) {
    using namespace std::chrono_literals;
    service.notifier.ready();
    try {
        while (true) {
            // From the loop itself: a loop that hangs stops feeding the watchdog.
            const auto longest = service.notifier.keepAliveWhenDue(1000ms);
            node.upstream_poll.sendWhenDue();
            if (node.chain) node.chain->resendDue(node.sockets);
            const auto wait = statistics.publishWhenDue(longest);
            node.store.beginBatch();
            selector.run(wait);
            node.store.expireDue();
            // A failed commit is reported by the store; memory has the
            // messages, so they are acknowledged all the same.
            node.store.commitBatch();
            node.receipts.release();
            node.publications.release();
            if (service.reload_signal.takeOrder()) {
                service.notifier.reloading();
                service.reload.run();
                service.notifier.ready();
            }
        }
    } catch (const cplt::ZmqTermination&) {
        service.notifier.stopping();
        // The order to stop. What the interrupted wake-up changed is written
        // while the outbox and the other followers of the store still live;
        // its receipts cannot go out, so senders pass it again and the
        // accepted ids drop the copy.
        node.store.commitBatch();
    }
}

}  // namespace kelnod
