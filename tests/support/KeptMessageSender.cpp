/*
 * Tracks, against a live node, which routed messages it receipted and which removals are known
 * done. Every request sent, message or acknowledgement, takes the next number from requests:
 * messages record theirs in sent_at, removals queue in unconfirmed in sending order. Because the
 * node serves a connection in order, a receipt for a message proves every removal numbered before
 * it was carried out, and those move to confirmed. nodeKilled forgets pending removals,
 * readUntilCaughtUp resynchronises after a restart, and drain and mustKeep give the two sets a
 * test compares.
 */
#include "KeptMessageSender.hpp"

#include <zmq.h>

#include <chrono>

namespace kelno_test {

namespace {

// The message id of a receipt, or empty for anything else.
std::string receipt_id(const Frames& reply) {
    const std::string prefix = "msg_id|";
    // A receipt has five frames, "ACK" second and "msg_id|<id>" third; "msg_id|42" yields "42".
    if (reply.size() != 5 || reply[1] != "ACK" || reply[2].rfind(prefix, 0) != 0) return {};
    return reply[2].substr(prefix.size());
}

}  // namespace

KeptMessageSender::KeptMessageSender(const DaemonProcess& node, std::string route)
    : peer(ZMQ_DEALER, "flooder"), route(std::move(route)) {
    peer.connect(node.channelerEndpoint());
}

void KeptMessageSender::sendRouted() {
    WireMessage message;
    message.routes = {route};
    sent.insert(message.id);
    sent_at[message.id] = requests++;
    peer.send(message.frames());
}

void KeptMessageSender::removeOne(std::mt19937& random) {
    std::vector<std::string> candidates;
    for (const auto& id : received) {
        if (!removals.count(id)) candidates.push_back(id);
    }
    if (candidates.empty()) return;
    // Only receipted ids not yet removed are candidates, so no message is acknowledged twice.
    const std::string& id = candidates[random() % candidates.size()];
    peer.send(ack_frames(id));
    removals.insert(id);
    unconfirmed.emplace_back(requests++, id);
}

void KeptMessageSender::readReceipts(int count, std::chrono::milliseconds patience) {
    for (int i = 0; i < count; ++i) {
        auto reply = peer.receive(patience);
        if (!reply) return;
        const std::string id = receipt_id(*reply);
        if (id.empty()) continue;
        received.insert(id);
        // Served in order: every removal sent before this message is done.
        // Only this run's: a removal lost with an ended run is not confirmed.
        const std::uint64_t message_sent_at = sent_at[id];
        auto removal = unconfirmed.begin();
        for (; removal != unconfirmed.end() && removal->first < message_sent_at; ++removal) {
            confirmed.insert(removal->second);
        }
        unconfirmed.erase(unconfirmed.begin(), removal);
    }
}

void KeptMessageSender::nodeKilled() { unconfirmed.clear(); }

bool KeptMessageSender::readUntilCaughtUp() {
    peer.send(registry_query_frames());
    while (auto reply = peer.receive(std::chrono::seconds(10))) {
        // Receipts read here only grow received; none moves a removal to confirmed.
        if (reply->size() > 1 && (*reply)[1] == "REG") return true;
        const std::string id = receipt_id(*reply);
        if (!id.empty()) received.insert(id);
    }
    return false;
}

std::set<std::string> KeptMessageSender::drain() {
    std::set<std::string> kept;
    for (;;) {
        peer.send(inbox_frames(route, "clnt"));
        // The registry reply comes after the poll's, so a "REG" first means the inbox held
        // nothing.
        peer.send(registry_query_frames());  // answers after the poll
        auto reply = peer.receive(std::chrono::seconds(10));
        if (!reply || reply->size() < 3 || (*reply)[1] == "REG") break;
        peer.receive(std::chrono::seconds(10));  // the registry reply
        std::string id;
        for (const auto& frame : *reply) {
            if (frame.rfind("id|", 0) == 0) id = frame.substr(3);
        }
        // An id handed out twice means its acknowledgement did not remove it.
        if (!kept.insert(id).second) break;  // a removal did not take: stop, report
        peer.send(ack_frames(id));
    }
    return kept;
}

std::set<std::string> KeptMessageSender::mustKeep() const {
    std::set<std::string> keep;
    for (const auto& id : received) {
        if (!removals.count(id)) keep.insert(id);
    }
    return keep;
}

}  // namespace kelno_test
