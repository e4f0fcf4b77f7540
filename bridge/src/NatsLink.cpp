/*
 * Owns the bridge's one NATS connection and its JetStream context, and turns everything
 * asynchronous that happens on them into events posted to BridgeEvents. The constructor sets
 * unlimited reconnects, opens the connection and the context with onPubAck as the publish handler,
 * and only then starts the fetch thread that uses them. publish counts each message in in_flight,
 * and onPubAck uncounts it on a library thread and reports the result. requestFetch queues node
 * names under fetch_mutex. fetchLoop takes them one at a time, makes each node's durable consumer
 * and pull subscription on first use, and posts what each fetch returned.
 */
#include "NatsLink.hpp"

#include <chrono>
#include <vector>

#include <kelnou/Exception.hpp>

#include "Console.hpp"
#include "MessageCodec.hpp"
#include "SubjectNames.hpp"

namespace kelno_bridge {

namespace {

constexpr std::int64_t kNanosPerSecond = 1000000000LL;
// A PubAck later than this counts as lost: no receipt goes down, and the top
// node resends (the duplicate window makes the resend one stored message).
constexpr std::int64_t kPublishWaitMs = 5000;
// Messages taken per fetch; they wait in the bridge for their node's polls.
constexpr int kFetchBatch = 64;

// Turns any status other than NATS_OK into a GeneralException whose text starts with `what`, so
// each constructor step fails with its own context.
void check(natsStatus status, const char* what) {
    if (status != NATS_OK) throw kelnou::GeneralException(std::string(what) + ": " + nats_error(status));
}

}  // namespace

std::string nats_error(natsStatus status) {
    const char* last = nats_GetLastError(nullptr);
    std::string text = natsStatus_GetText(status);
    // The library's last error is added only when it is non-empty and differs from the status
    // text, which avoids text like "X (X)".
    if (last != nullptr && *last != '\0' && text != last) text += " (" + std::string(last) + ")";
    return text;
}

NatsLink::NatsLink(const BridgeSettings& settings, BridgeEvents& events)
    : settings(settings), events(events) {
    check(natsOptions_Create(&options), "While creating the NATS options");
    std::vector<const char*> servers;
    // The pointers point into settings.servers, and settings is held by reference for the link's
    // whole life.
    for (const auto& url : settings.servers) servers.push_back(url.c_str());
    check(natsOptions_SetServers(options, servers.data(), static_cast<int>(servers.size())),
          "While setting kelno.nats.servers");
    if (!settings.user.empty())
        check(natsOptions_SetUserInfo(options, settings.user.c_str(), settings.password.c_str()),
              "While setting kelno.nats.user");
    if (!settings.creds_file.empty())
        check(natsOptions_SetUserCredentialsFromFiles(options, settings.creds_file.c_str(), nullptr),
              "While reading kelno.nats.creds");
    for (const auto& url : settings.servers) {
        if (url.rfind("tls://", 0) == 0) check(natsOptions_SetSecure(options, true), "While enabling TLS");
    }
    // Never give up: the bridge is of no use without the cluster.
    check(natsOptions_SetMaxReconnect(options, -1), "While setting reconnects");
    // Reconnects are attempted every 250 ms. A server is pinged every 2000 ms, and the connection
    // counts as broken after two pings go unanswered.
    check(natsOptions_SetReconnectWait(options, 250), "While setting the reconnect wait");
    check(natsOptions_SetPingInterval(options, 2000), "While setting the ping interval");
    check(natsOptions_SetMaxPingsOut(options, 2), "While setting the pings");
    check(natsOptions_SetDisconnectedCB(options, onDisconnected, this), "While setting callbacks");
    check(natsOptions_SetReconnectedCB(options, onReconnected, this), "While setting callbacks");
    // With retry on a failed connect, the Connect below may return NATS_NOT_YET_CONNECTED while
    // the library keeps trying. onConnected then announces the first connection as link_back, the
    // same way as a reconnection.
    check(natsOptions_SetRetryOnFailedConnect(options, true, onConnected, this),
          "While setting the connect retries");
    const natsStatus status = natsConnection_Connect(&connection, options);
    // Only other statuses abort construction, so the bridge can start while the whole cluster is
    // down.
    if (status != NATS_OK && status != NATS_NOT_YET_CONNECTED)
        check(status, "While connecting to kelno.nats.servers");

    jsOptions js_options;
    jsOptions_Init(&js_options);
    // max_in_flight bounds how many asynchronous publishes the library keeps waiting for their
    // PubAck.
    js_options.PublishAsync.MaxPending = settings.max_in_flight;
    js_options.PublishAsync.AckHandler = onPubAck;
    js_options.PublishAsync.AckHandlerClosure = this;
    js_options.Wait = kPublishWaitMs;
    check(natsConnection_JetStream(&js, connection, &js_options), "While opening JetStream");
    fetcher = std::thread([this] { fetchLoop(); });
}

NatsLink::~NatsLink() {
    {
        // stopping is set under fetch_mutex so that the fetch thread's wait predicate cannot miss
        // it between its check and its sleep.
        std::lock_guard<std::mutex> lock(fetch_mutex);
        stopping = true;
    }
    fetch_wanted.notify_all();
    // The thread is joined before the subscriptions, the JetStream context and the connection are
    // destroyed, because it uses all three.
    if (fetcher.joinable()) fetcher.join();
    // Destroyed, not unsubscribed: the durable consumers stay for the next run.
    for (auto& entry : subscriptions) natsSubscription_Destroy(entry.second);
    if (js != nullptr) jsCtx_Destroy(js);
    if (connection != nullptr) {
        natsConnection_Close(connection);
        natsConnection_Destroy(connection);
    }
    natsOptions_Destroy(options);
}

// Only CONNECTED counts; a link that is reconnecting, or that has not connected yet, gives false.
bool NatsLink::connected() const { return natsConnection_Status(connection) == NATS_CONN_STATUS_CONNECTED; }

std::string NatsLink::connectedUrl() const {
    char url[256] = {0};
    if (natsConnection_GetConnectedUrl(connection, url, sizeof url) != NATS_OK) return "";
    return url;
}

std::string NatsLink::ensureStream(const std::function<bool()>& stop) {
    bool said_waiting = false;
    // Each pass looks the stream up. stop() is checked before every pass and throughout each
    // one-second wait.
    while (!stop()) {
        jsStreamInfo* info = nullptr;
        jsErrCode code = static_cast<jsErrCode>(0);
        natsStatus status = js_GetStreamInfo(&info, js, settings.stream.c_str(), nullptr, &code);
        if (status == NATS_OK) {
            const auto& config = *info->Config;
            std::string subjects;
            for (int i = 0; i < config.SubjectsLen; ++i)
                subjects += (i ? "," : "") + std::string(config.Subjects[i]);
            const std::string line =
                "Stream " + settings.stream + ": found (subjects " + subjects + ", " +
                std::to_string(config.Replicas) + " replicas, duplicate window " +
                std::to_string(config.Duplicates / kNanosPerSecond) + " s)";
            // Seconds are compared after integer division, so a 119.5 s window reads as 119. A
            // shorter window is reported, but the stream is still used as it is.
            if (config.Duplicates / kNanosPerSecond < settings.duplicate_window)
                kelnod::report("stream " + settings.stream +
                               ": its duplicate window is shorter than kelno.jetstream.duplicate_window; "
                               "a resend after it is stored twice");
            jsStreamInfo_Destroy(info);
            return line;
        }
        // Only NATS_NOT_FOUND leads to making the stream. Any other lookup failure, or a failed
        // js_AddStream, falls through to the wait and the next lookup.
        if (status == NATS_NOT_FOUND) {
            const std::string subjects = settings.prefix + ".>";
            const char* subject_list[] = {subjects.c_str()};
            jsStreamConfig config;
            jsStreamConfig_Init(&config);
            config.Name = settings.stream.c_str();
            // The stream takes every subject under the prefix, for example "kelno.>" for prefix
            // "kelno". It is stored in files with the configured number of replicas.
            config.Subjects = subject_list;
            config.SubjectsLen = 1;
            config.Storage = js_FileStorage;
            config.Replicas = settings.replicas;
            // duplicate_window is in seconds and the stream wants nanoseconds, so 120 becomes
            // 120000000000.
            config.Duplicates = static_cast<std::int64_t>(settings.duplicate_window) * kNanosPerSecond;
            status = js_AddStream(&info, js, &config, nullptr, &code);
            if (status == NATS_OK) {
                jsStreamInfo_Destroy(info);
                return "Stream " + settings.stream + ": made (subjects " + subjects + ", " +
                       std::to_string(settings.replicas) + " replicas, duplicate window " +
                       std::to_string(settings.duplicate_window) + " s)";
            }
        }
        // The waiting report is written once, not at every retry.
        if (!said_waiting) {
            kelnod::report("stream " + settings.stream + ": cannot be looked up or made yet (" +
                           nats_error(status) + "); trying again every second");
            said_waiting = true;
        }
        // Ten 100 ms sleeps make the one-second wait while still noticing stop within about 100
        // ms.
        for (int i = 0; i < 10 && !stop(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "";
}

bool NatsLink::publish(natsMsg* msg, const std::string& id) {
    jsPubOptions options;
    jsPubOptions_Init(&options);
    // The id also goes into the publish options as the message id that JetStream deduplicates by.
    options.MsgId = id.c_str();
    options.MaxWait = kPublishWaitMs;
    // The message is counted before the hand-over, so the decrement in onPubAck, on a library
    // thread, always has an increment to undo. A refused message is uncounted at once.
    ++in_flight;
    const natsStatus status = js_PublishMsgAsync(js, &msg, &options);
    natsMsg_Destroy(msg);  // no effect when the library took it
    if (status != NATS_OK) {
        --in_flight;
        return false;
    }
    return true;
}

void NatsLink::onPubAck(jsCtx*, natsMsg* msg, jsPubAck* ack, jsPubAckErr* error, void* closure) {
    auto& link = *static_cast<NatsLink*>(closure);
    // Each call uncounts one publish and reports it by the id read back from the message's
    // Nats-Msg-Id.
    --link.in_flight;
    BridgeEvent event;
    event.text = id_of(msg);
    if (ack != nullptr) {
        event.kind = BridgeEvent::Kind::published;
        // Duplicate marks a message the stream already held within its duplicate window, such as a
        // resend after a lost PubAck.
        event.duplicate = ack->Duplicate;
    } else {
        event.kind = BridgeEvent::Kind::publish_failed;
        event.messages.clear();
        // The failure text is the id, a newline and the server's error text, or the status text
        // when the server gave none.
        if (error != nullptr && error->ErrText != nullptr) event.text += std::string("\n") + error->ErrText;
        else if (error != nullptr) event.text += "\n" + std::string(natsStatus_GetText(error->Err));
    }
    // The handler receives the message back and owns it, so it is destroyed here once its id has
    // been read.
    natsMsg_Destroy(msg);
    link.events.post(std::move(event));
}

void NatsLink::onDisconnected(natsConnection*, void* closure) {
    // Callbacks run on client library threads and only post events; the main loop does the rest.
    static_cast<NatsLink*>(closure)->events.post({BridgeEvent::Kind::link_lost, "", false, {}});
}

void NatsLink::onReconnected(natsConnection* nc, void* closure) {
    char url[256] = {0};
    // The buffer starts zeroed, so a failed URL lookup posts an empty URL.
    natsConnection_GetConnectedUrl(nc, url, sizeof url);
    static_cast<NatsLink*>(closure)->events.post({BridgeEvent::Kind::link_back, url, false, {}});
}

void NatsLink::onConnected(natsConnection* nc, void* closure) { onReconnected(nc, closure); }

void NatsLink::requestFetch(const std::string& node_name) {
    {
        std::lock_guard<std::mutex> lock(fetch_mutex);
        // A node requested twice before the thread reaches it is fetched twice.
        fetch_queue.push_back(node_name);
    }
    // The thread is notified after the lock is released, so the woken thread can take the lock at
    // once.
    fetch_wanted.notify_one();
}

// Runs only on the fetch thread, which alone touches the subscriptions map. A node's subscription
// is made once and cached. A failure caches nothing, so the next request for that node tries
// again.
natsSubscription* NatsLink::subscriptionFor(const std::string& node_name, std::string& error) {
    auto known = subscriptions.find(node_name);
    if (known != subscriptions.end()) return known->second;
    const std::string durable = durable_name(node_name);
    const std::string filter = node_filter(settings.prefix, node_name);
    jsErrCode code = static_cast<jsErrCode>(0);
    // Made here rather than by the subscription, so that closing the
    // subscription never deletes it: it keeps the node's place across restarts.
    jsConsumerInfo* info = nullptr;
    // An existing consumer is used with whatever settings it already has. Only a missing one is
    // made: explicit acks, ack_wait converted from seconds to nanoseconds, delivery from the start
    // of the stream, and the node's filter.
    natsStatus status = js_GetConsumerInfo(&info, js, settings.stream.c_str(), durable.c_str(), nullptr, &code);
    if (status == NATS_NOT_FOUND) {
        jsConsumerConfig config;
        jsConsumerConfig_Init(&config);
        config.Durable = durable.c_str();
        config.AckPolicy = js_AckExplicit;
        config.AckWait = static_cast<std::int64_t>(settings.ack_wait) * kNanosPerSecond;
        config.DeliverPolicy = js_DeliverAll;
        config.FilterSubject = filter.c_str();
        status = js_AddConsumer(&info, js, settings.stream.c_str(), &config, nullptr, &code);
    }
    if (status != NATS_OK) {
        error = "consumer " + durable + ": " + nats_error(status);
        return nullptr;
    }
    jsConsumerInfo_Destroy(info);
    jsSubOptions sub_options;
    jsSubOptions_Init(&sub_options);
    sub_options.Stream = settings.stream.c_str();
    sub_options.Consumer = durable.c_str();
    sub_options.ManualAck = true;
    natsSubscription* sub = nullptr;
    // A pull subscription bound to that durable consumer. ManualAck leaves every acknowledgement
    // to the bridge.
    status = js_PullSubscribe(&sub, js, filter.c_str(), durable.c_str(), nullptr, &sub_options, &code);
    if (status != NATS_OK) {
        error = "subscription " + durable + ": " + nats_error(status);
        return nullptr;
    }
    subscriptions[node_name] = sub;
    return sub;
}

void NatsLink::fetchLoop() {
    while (true) {
        std::string node_name;
        {
            std::unique_lock<std::mutex> lock(fetch_mutex);
            fetch_wanted.wait(lock, [this] { return stopping || !fetch_queue.empty(); });
            // stopping is checked before the queue, so requests still queued at shutdown are
            // dropped.
            if (stopping) return;
            node_name = std::move(fetch_queue.front());
            fetch_queue.pop_front();
        }
        BridgeEvent event;
        event.text = node_name;
        std::string error;
        natsSubscription* sub = subscriptionFor(node_name, error);
        if (sub == nullptr) {
            event.kind = BridgeEvent::Kind::fetch_failed;
            event.text += "\n" + error;
            events.post(std::move(event));
            continue;
        }
        natsMsgList list{nullptr, 0};
        jsFetchRequest request;
        jsFetchRequest_Init(&request);
        request.Batch = kFetchBatch;
        // NoWait answers at once with whatever is waiting, up to 64 messages, instead of holding
        // the request open.
        request.NoWait = true;
        request.Expires = 2 * kNanosPerSecond;
        const natsStatus status = natsSubscription_FetchRequest(&list, sub, &request);
        event.kind = BridgeEvent::Kind::fetched;
        if (status == NATS_OK) {
            for (int i = 0; i < list.Count; ++i) {
                event.messages.push_back(list.Msgs[i]);
                list.Msgs[i] = nullptr;  // now the event's
            }
        } else if (status != NATS_NOT_FOUND && status != NATS_TIMEOUT) {
            event.kind = BridgeEvent::Kind::fetch_failed;
            event.text += "\n" + nats_error(status);
        }
        natsMsgList_Destroy(&list);
        events.post(std::move(event));
    }
}

}  // namespace kelno_bridge
