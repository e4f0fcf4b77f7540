#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "DaemonProcess.hpp"
#include "RawPeer.hpp"

namespace kelno_test {

// A sender that floods a node with messages routed to `route` (kept for inbox
// polls) and acknowledges some of those the node confirmed, for tests that
// end the node at random moments. It tells which messages the node must still
// keep and which removals must not come back: a removal counts as confirmed
// once a request sent after it was answered by the same run of the node.
class KeptMessageSender {
public:
    KeptMessageSender(const DaemonProcess& node, std::string route);

    void sendRouted();
    // Asks the node to remove one message it has receipted.
    void removeOne(std::mt19937& random);
    // Reads up to `count` receipts (fewer when none comes within `patience`).
    void readReceipts(int count,
                      std::chrono::milliseconds patience = std::chrono::seconds(5));
    // The node was ended: what was sent and not confirmed may be lost.
    void nodeKilled();
    // Reads every receipt up to the answer to a registry query sent now (those
    // of the ended run and of the new one for what waited in our queue); none
    // of them confirms anything. False when the node did not answer.
    bool readUntilCaughtUp();
    // Polls until nothing is kept, acknowledging each message after reading
    // it; returns the ids handed out. Stops at the first repeat.
    std::set<std::string> drain();

    // Receipted and not asked to be removed: the node must keep them.
    std::set<std::string> mustKeep() const;

    RawPeer peer;
    const std::string route;
    std::set<std::string> sent, received, removals, confirmed;

private:
    std::map<std::string, std::uint64_t> sent_at;  // message id -> when it was sent
    std::vector<std::pair<std::uint64_t, std::string>> unconfirmed;  // removals, oldest first
    std::uint64_t requests = 0;  // sent so far, messages and removals
};

}  // namespace kelno_test
