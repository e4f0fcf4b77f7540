/*
 * Runs the bridge's single-threaded side, between the ZeroMQ ports that top nodes use and a NATS
 * JetStream link. Requests read by serveOne go up as publishes. Their receipts wait in
 * awaiting_pub_ack until handleEvents delivers the matching published event. Polls and
 * acknowledgements go down through one NodeQueue per node name, filled by fetched events, and
 * queued_ids maps each queued message id back to its name. Calls on NatsLink only start a publish
 * or a fetch; the outcome comes back later as an event taken in handleEvents. publishStatsWhenDue
 * also tells the loop how long it may block.
 */
#include "Bridge.hpp"

#include <nats/nats.h>

#include <cstring>

#include <cplt/Exception.hpp>
#include <kelnom/Ack.hpp>
#include <kelnom/Inbox.hpp>
#include <kelnom/Payload.hpp>
#include <kelnou/Exception.hpp>

#include "Console.hpp"
#include "MessageCodec.hpp"

namespace kelno_bridge {

using kelnod::report;
using kelnod::say;
using kelnom::RequestKind;
using kelnom::internal_objects::Ack;
using kelnom::internal_objects::Inbox;
using kelnom::internal_objects::InboxType;

namespace {

// The statistics document carries this as its app id. It is also the address given to the sender
// on the broadcaster.
const std::string stats_app_id = "kelno.stats";

std::string endpoint(const std::string& interface, int port) {
    return "tcp://" + interface + ":" + std::to_string(port);
}

}  // namespace

Bridge::Port::Port()
    : socket(cplt::SocketType::Router), sender(&socket), receiver(&socket) {
    // A top node that reconnects with the same identity takes the route over instead of being
    // refused, so replies reach its new connection.
    socket.setRouterHandover(true);
    // A node that does not read costs it its replies, never the bridge's loop.
    socket.setSendHWM(10000);
    // Sends do not wait. A peer past the high-water mark makes the send fail instead of stalling
    // the loop, and sendTo drops that failure.
    socket.setDefaultWait(false);
}

Bridge::Bridge(const BridgeSettings& settings, NatsLink& link, BridgeEvents& events)
    : settings(settings),
      link(link),
      events(events),
      started(std::chrono::steady_clock::now()),
      next_stats(started + std::chrono::seconds(settings.stats_interval)) {
    channeler.socket.setIdentity(settings.name + "|chnler");
    channeler.socket.bind(endpoint(settings.channeler_bind, settings.channeler_port));
    if (settings.secure_port) {
        zap = std::make_unique<kelnod::ZapHandler>(
            kelnod::AuthorizedKeys(settings.authorized_keys_path), refusals);
        secure = std::make_unique<Port>();
        secure->socket.setIdentity(settings.name + "|secure");
        // own_keys holds a value here: read_secure_port reads the key file whenever it sets
        // secure_port, and the settings are discarded if that read fails.
        secure->socket.setCurveServer(settings.own_keys->secret_key);
        secure->socket.setZapDomainEnforced(kelnod::ZapHandler::_domain);
        secure->socket.bind(endpoint("*", *settings.secure_port));
    }
    if (settings.broadcaster_port) {
        broadcaster.emplace(cplt::SocketType::Pub);
        broadcaster->setIdentity(settings.name + "|brd");
        broadcaster->setDefaultWait(false);
        // Bound on loopback only, so the statistics are offered to local subscribers alone.
        broadcaster->bind(endpoint("127.0.0.1", *settings.broadcaster_port));
    }
    // Only the initial state is taken from the link; after this, link_up changes only through
    // link_lost and link_back events.
    link_up = link.connected();
}

Bridge::~Bridge() {
    // Unacknowledged: JetStream hands them out again after the ack wait.
    for (auto& entry : node_queues) {
        for (auto& delivery : entry.second.items) natsMsg_Destroy(delivery.msg);
    }
}

template <typename Request>
void Bridge::sendTo(const Peer& peer, const Request& request) {
    try {
        peer.port->sender.send(request, &peer.identity);
    } catch (const cplt::ZmqTermination&) {
        // Context termination must still reach the loop so that it can stop; every other send
        // error is absorbed below.
        throw;
    } catch (const cplt::Exception&) {
        // The peer has gone or does not read: it resends, or polls again.
    }
}

// Reads one routed request and dispatches it by kind. A request that cannot be decoded is reported
// and gets no reply. Registry requests are read and ignored.
void Bridge::serveOne(Port& port) {
    kelnom::RoutedRequest received;
    try {
        received = port.receiver.receiveRouted();
    } catch (const cplt::ZmqTermination&) {
        throw;
    } catch (const kelnou::Exception& error) {
        report("channeler: a request could not be read: " + error.generateMessage());
        return;
    } catch (const std::logic_error& error) {
        report(std::string("channeler: a request could not be read: ") + error.what());
        return;
    }
    const Peer peer{&port, received.peer};
    auto& request = *received.request;
    switch (request.kind()) {
        case RequestKind::Message:
            // Ownership moves out of received.request, and the downcast rests on kind() having
            // said Message.
            handleMessage(std::unique_ptr<kelnom::Message>(
                              static_cast<kelnom::Message*>(received.request.release())),
                          peer);
            return;
        case RequestKind::Inbox: {
            const auto& inbox = static_cast<const Inbox&>(request);
            // Only nodes poll here; an application's poll finds nothing.
            if (inbox.type() == InboxType::Node) handleInbox(inbox.appId(), peer);
            return;
        }
        case RequestKind::Ack:
            handleAck(static_cast<const Ack&>(request).messageId());
            return;
        case RequestKind::GetRegistry:
        case RequestKind::Registry:
            return;
    }
}

// Every copy counts as received. Example: message m1 from peer A is published and A is recorded.
// If A resends m1 before the PubAck, A is appended instead of m1 being published twice, so A gets
// two receipts when the PubAck comes.
void Bridge::handleMessage(std::unique_ptr<kelnom::Message> message, const Peer& peer) {
    ++stats.messages_received;
    const std::string id = message->msgId();
    auto waiting = awaiting_pub_ack.find(id);
    if (waiting != awaiting_pub_ack.end()) {
        waiting->second.push_back(peer);
        return;
    }
    if (!link_up) {
        // No receipt: the top node keeps it and resends when we answer again.
        ++stats.refused_link_down;
        return;
    }
    natsMsg* msg = to_nats(*message, settings.prefix);
    // A null from to_nats means the message could not be built. A false from publish means the
    // client did not take it. In both cases nothing is recorded, so no receipt can be sent later.
    if (msg == nullptr || !link.publish(msg, id)) {
        ++stats.publish_failures;
        // The flag keeps a run of failures to one report line; published() clears it.
        if (!publish_failure_reported) {
            const char* why = nats_GetLastError(nullptr);
            report("publish: message " + id + " was not taken by the NATS client (" +
                   std::string(why != nullptr ? why : "refused") +
                   "); no receipt, the node resends it (reported once until a publish succeeds)");
            publish_failure_reported = true;
        }
        return;
    }
    ++stats.published;
    // The peer is recorded only after publish has accepted the message, so the PubAck event can
    // find it by id.
    awaiting_pub_ack[id].push_back(peer);
}

// Any PubAck, duplicate or not, re-arms failure reporting. An id with no waiting entry (already
// failed, for instance) sends nothing.
void Bridge::published(const std::string& id, bool duplicate) {
    ++stats.acknowledged_by_jetstream;
    if (duplicate) ++stats.duplicates;
    publish_failure_reported = false;
    auto waiting = awaiting_pub_ack.find(id);
    if (waiting == awaiting_pub_ack.end()) return;
    const Ack receipt(id);
    // Each recorded peer gets its own receipt, one per copy received, and the entry goes once all
    // are sent.
    for (const auto& peer : waiting->second) sendTo(peer, receipt);
    awaiting_pub_ack.erase(waiting);
}

// The text is "id\ndetail", or only the id. For example, "m7\ntimeout" gives id m7 and detail
// timeout. The waiting peers get nothing, and the erase makes a resent copy publish afresh.
void Bridge::publishFailed(const std::string& id_and_detail) {
    const auto newline = id_and_detail.find('\n');
    const std::string id = id_and_detail.substr(0, newline);
    ++stats.publish_failures;
    awaiting_pub_ack.erase(id);
    if (!publish_failure_reported) {
        report("publish: no PubAck for message " + id +
               (newline == std::string::npos ? "" : " (" + id_and_detail.substr(newline + 1) + ")") +
               "; no receipt, the node resends it (reported once until a publish succeeds)");
        publish_failure_reported = true;
    }
}

void Bridge::handleInbox(const std::string& name, const Peer& peer) {
    ++stats.inbox_polls_received;
    // The first poll under a name creates its queue, which is what the node_names gauge counts.
    NodeQueue& queue = node_queues[name];
    if (!queue.items.empty()) {
        handOver(queue, peer);
        return;
    }
    // A later poll replaces an earlier waiting peer, so only the latest poller is answered when
    // messages come.
    queue.waiting_peer = peer;
    fetchFor(name, queue);
}

// At most one fetch per name is outstanding; the flag is cleared by the fetched or fetch_failed
// event. While the link is down nothing starts, and the next poll or ack tries again.
void Bridge::fetchFor(const std::string& name, NodeQueue& queue) {
    if (queue.fetching || !link_up) return;
    queue.fetching = true;
    link.requestFetch(name);
}

// The front message is sent again at every poll until it is acknowledged. Counters grow only on
// its first handover.
void Bridge::handOver(NodeQueue& queue, const Peer& peer) {
    Delivery& first = queue.items.front();
    if (!first.handed) {
        first.handed = true;
        ++stats.delivered_down;
        if (first.redelivered) ++stats.redelivered;
    }
    sendTo(peer, *first.message);
}

// Ids that are not queued, such as a second acknowledgement of the same message, are ignored. The
// matching delivery is searched for anywhere in the name's queue, not only at its front.
void Bridge::handleAck(const std::string& id) {
    auto queued = queued_ids.find(id);
    if (queued == queued_ids.end()) return;
    const std::string name = queued->second;
    queued_ids.erase(queued);
    NodeQueue& queue = node_queues[name];
    for (auto item = queue.items.begin(); item != queue.items.end(); ++item) {
        if (item->message->msgId() != id) continue;
        // Lost on the way, it is delivered again after the ack wait, and the
        // node drops the copy by its id.
        natsMsg_Ack(item->msg, nullptr);
        natsMsg_Destroy(item->msg);
        queue.items.erase(item);
        ++stats.acknowledged_down;
        break;
    }
    // A reliable node polls again at once: have the next ones ready.
    if (queue.items.empty()) fetchFor(name, queue);
}

// Takes ownership of every natsMsg in messages. Each one is queued, terminated and destroyed, or
// destroyed.
void Bridge::fetched(const std::string& name, std::vector<natsMsg*> messages) {
    NodeQueue& queue = node_queues[name];
    queue.fetching = false;
    for (natsMsg* msg : messages) {
        std::unique_ptr<kelnom::Message> message;
        try {
            message = from_nats(msg, name, settings.prefix, settings.stream);
        } catch (const kelnou::Exception& error) {
            report("down: a message on " + std::string(natsMsg_GetSubject(msg)) +
                   " cannot be read as a Kelno message, and is dropped: " + error.generateMessage());
        } catch (const std::logic_error& error) {
            report("down: a message on " + std::string(natsMsg_GetSubject(msg)) +
                   " cannot be read as a Kelno message, and is dropped: " + error.what());
        }
        if (!message) {
            // Term tells JetStream not to deliver the unreadable message again, so it cannot block
            // this name's queue.
            natsMsg_Term(msg, nullptr);
            natsMsg_Destroy(msg);
            continue;
        }
        const std::string id = message->msgId();
        jsMsgMetaData* meta = nullptr;
        bool redelivered = false;
        if (natsMsg_GetMetaData(&meta, msg) == NATS_OK) {
            // More than one delivery means JetStream handed it out before, for example after an
            // ack wait ran out. If the metadata cannot be read, the message counts as a first
            // delivery.
            redelivered = meta->NumDelivered > 1;
            jsMsgMetaData_Destroy(meta);
        }
        if (queued_ids.count(id) != 0) {
            // Delivered again while its first delivery waits here: one is enough.
            for (auto& item : queue.items) {
                if (item.message->msgId() != id) continue;
                natsMsg_Destroy(item.msg);
                item.msg = msg;
                msg = nullptr;
                break;
            }
            if (msg != nullptr) natsMsg_Destroy(msg);
            continue;
        }
        queued_ids[id] = name;
        queue.items.push_back(Delivery{msg, std::move(message), redelivered, false});
    }
    // The waiting peer is answered once; resetting it keeps a later fetch from answering it again.
    if (queue.waiting_peer && !queue.items.empty()) {
        handOver(queue, *queue.waiting_peer);
        queue.waiting_peer.reset();
    }
}

void Bridge::handleEvents() {
    // Events are handled oldest first. link_lost and link_back act only on a change of state, so
    // repeated events neither double-count nor re-report.
    for (auto& event : events.take()) {
        switch (event.kind) {
            case BridgeEvent::Kind::published:
                published(event.text, event.duplicate);
                break;
            case BridgeEvent::Kind::publish_failed:
                publishFailed(event.text);
                break;
            case BridgeEvent::Kind::link_lost:
                if (link_up) {
                    link_up = false;
                    ++stats.link_losses;
                    link_lost_at = std::chrono::steady_clock::now();
                    // Publishes already in flight keep their awaiting_pub_ack entries until their
                    // own published or publish_failed event.
                    report("NATS link lost; reconnecting without limit, no receipts until it is back");
                }
                break;
            case BridgeEvent::Kind::link_back:
                if (!link_up) {
                    link_up = true;
                    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::steady_clock::now() - link_lost_at);
                    say("NATS link back: " + event.text + " after " +
                        std::to_string(seconds.count()) + " s");
                    // Clearing this lets each name's next fetch failure be reported once again.
                    fetch_failures_reported.clear();
                }
                break;
            case BridgeEvent::Kind::fetched: {
                fetched(event.text, std::move(event.messages));
                break;
            }
            case BridgeEvent::Kind::fetch_failed: {
                const auto newline = event.text.find('\n');
                const std::string name = event.text.substr(0, newline);
                // Clearing fetching lets the next poll or ack start a new fetch, and waiting_peer
                // stays set for it. Each name's failure is reported once until the link comes
                // back.
                node_queues[name].fetching = false;
                if (fetch_failures_reported.insert(name).second)
                    report("down: fetch for " + name + " failed: " + event.text.substr(newline + 1));
                break;
            }
        }
    }
}

// Returns longest unchanged when statistics are off. Otherwise it returns the shorter of longest
// and the time left until next_stats.
std::chrono::milliseconds Bridge::publishStatsWhenDue(std::chrono::milliseconds longest) {
    if (settings.stats_interval == 0 || !broadcaster) return longest;
    const auto now = std::chrono::steady_clock::now();
    const auto interval = std::chrono::seconds(settings.stats_interval);
    if (now >= next_stats) {
        next_stats += interval;
        // The schedule keeps its cadence but is rebased when the loop fell an interval or more
        // behind. With a 10 s interval and next_stats at t=100, a call at t=103 sets 110. A call
        // at t=125 would first reach 110, which is not after now, and so gives 135.
        if (next_stats <= now) next_stats = now + interval;
        BridgeGauges gauges;
        gauges.uptime_seconds =
            std::chrono::duration_cast<std::chrono::seconds>(now - started).count();
        gauges.connected = link_up;
        gauges.server = link.connectedUrl();
        gauges.in_flight = link.inFlight();
        gauges.waiting_down = queued_ids.size();
        gauges.node_names = node_queues.size();
        const std::string text = bridge_stats_document(settings.name, stats, gauges)
                                     .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        // The payload is sized to the text and tagged "JSON"; the bytes are then copied into its
        // buffer.
        kelnom::Payload payload(static_cast<std::uint32_t>(text.size()), "JSON");
        std::memcpy(payload.getBuffer(), text.data(), text.size());
        kelnom::Message document(
            std::move(payload),
            kelnom::Message::Config(stats_app_id, {}, kelnom::Message::Seconds(settings.stats_interval),
                                    kelnom::Message::AckMode::NoAck));
        try {
            kelnom::Sender(&*broadcaster).send(document, &stats_app_id);
        } catch (const cplt::ZmqTermination&) {
            throw;
        } catch (const cplt::Exception&) {
            // A subscriber that does not read misses a document.
        }
    }
    // Rounding up ensures that a loop sleeping the returned time wakes at or after next_stats. For
    // example, 2.3 ms left gives 3 ms, not a 2 ms wake that finds nothing due.
    return std::min(longest, std::chrono::ceil<std::chrono::milliseconds>(next_stats - now));
}

}  // namespace kelno_bridge
