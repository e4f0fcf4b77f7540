/*
 * Wraps the NATS C client for the tests. The constructor connects to a comma-separated server
 * list, reconnecting without limit 100 ms apart, and creates a JetStream context. readAll asks for
 * the stream's first and last sequence and fetches each message by number. publish sends one
 * message with its headers and waits for the PubAck, trying again while the cluster recovers.
 */
#include "StreamClient.hpp"

#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace kelno_test {

StreamClient::StreamClient(const std::string& servers) {
    natsOptions* options = nullptr;
    natsOptions_Create(&options);
    std::vector<std::string> urls;
    // Splitting "a,b": the comma at 1 gives "a" and start 2; find then gives npos, clamped to 3,
    // which gives "b" and start 4, ending the loop. Because the test is <=, a trailing comma
    // yields a final empty entry.
    for (std::size_t start = 0; start <= servers.size();) {
        const auto comma = std::min(servers.find(',', start), servers.size());
        urls.push_back(servers.substr(start, comma - start));
        start = comma + 1;
    }
    // The c_str pointers stay valid because urls is not changed again and lives past the
    // SetServers call.
    std::vector<const char*> list;
    for (const auto& url : urls) list.push_back(url.c_str());
    natsOptions_SetServers(options, list.data(), static_cast<int>(list.size()));
    // -1 means no limit on reconnect attempts, and the wait is in milliseconds.
    natsOptions_SetMaxReconnect(options, -1);
    natsOptions_SetReconnectWait(options, 100);
    const natsStatus status = natsConnection_Connect(&connection, options);
    natsOptions_Destroy(options);
    if (status != NATS_OK)
        throw std::runtime_error(std::string("cannot connect to NATS: ") + natsStatus_GetText(status));
    natsConnection_JetStream(&js, connection, nullptr);
}

StreamClient::~StreamClient() {
    jsCtx_Destroy(js);
    natsConnection_Destroy(connection);
}

std::vector<StoredMessage> StreamClient::readAll(const std::string& stream) {
    std::vector<StoredMessage> messages;
    jsStreamInfo* info = nullptr;
    // Attempts 0 to 49 each sleep 200 ms, so the stream gets about 10 s to become readable before
    // attempt 50 throws.
    for (int attempt = 0; js_GetStreamInfo(&info, js, stream.c_str(), nullptr, nullptr) != NATS_OK;
         ++attempt) {
        if (attempt == 50) throw std::runtime_error("stream " + stream + " cannot be read");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const auto first = info->State.FirstSeq;
    const auto last = info->State.LastSeq;
    jsStreamInfo_Destroy(info);
    // An empty stream reports LastSeq 0, and the guard then skips the loop. Sequences whose fetch
    // fails are skipped, so the result can hold fewer than last - first + 1 messages.
    for (auto sequence = first; sequence <= last && last != 0; ++sequence) {
        natsMsg* msg = nullptr;
        if (js_GetMsg(&msg, js, stream.c_str(), sequence, nullptr, nullptr) != NATS_OK) continue;
        StoredMessage stored;
        stored.subject = natsMsg_GetSubject(msg);
        stored.data.assign(natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
        const char** keys = nullptr;
        int count = 0;
        // natsMsgHeader_Get gives the first value of each key. The caller owns the key array and
        // frees it.
        if (natsMsgHeader_Keys(msg, &keys, &count) == NATS_OK) {
            for (int i = 0; i < count; ++i) {
                const char* value = nullptr;
                natsMsgHeader_Get(msg, keys[i], &value);
                stored.headers[keys[i]] = value != nullptr ? value : "";
            }
            free(keys);
        }
        const char** values = nullptr;
        // Kelno-route can occur more than once, so all its values are kept in order.
        if (natsMsgHeader_Values(msg, "Kelno-route", &values, &count) == NATS_OK) {
            for (int i = 0; i < count; ++i) stored.routes.emplace_back(values[i]);
            free(values);
        }
        natsMsg_Destroy(msg);
        messages.push_back(std::move(stored));
    }
    return messages;
}

bool StreamClient::publish(const std::string& subject, const std::string& data,
                           const std::map<std::string, std::string>& headers, int attempts) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        natsMsg* msg = nullptr;
        // The message is built again on each attempt because it is destroyed after every publish.
        natsMsg_Create(&msg, subject.c_str(), nullptr, data.data(), static_cast<int>(data.size()));
        for (const auto& [key, value] : headers) natsMsgHeader_Set(msg, key.c_str(), value.c_str());
        jsPubOptions options;
        jsPubOptions_Init(&options);
        // Each attempt waits 2 s for the PubAck, then pauses 250 ms, so the default 20 attempts
        // take up to about 45 s.
        options.MaxWait = 2000;
        const auto id = headers.find("Nats-Msg-Id");
        // A Nats-Msg-Id header also becomes the publish option, so JetStream can drop a retry
        // whose first copy was stored but whose PubAck was lost. The pointer stays valid because
        // headers outlives the call.
        if (id != headers.end()) options.MsgId = id->second.c_str();
        jsPubAck* ack = nullptr;
        const natsStatus status = js_PublishMsg(&ack, js, msg, &options, nullptr);
        natsMsg_Destroy(msg);
        // Only the status matters; the PubAck itself is discarded.
        jsPubAck_Destroy(ack);
        if (status == NATS_OK) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return false;
}

}  // namespace kelno_test
