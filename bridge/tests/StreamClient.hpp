#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

typedef struct __natsConnection natsConnection;
typedef struct __jsCtx jsCtx;

namespace kelno_test {

// One message read back from the stream.
struct StoredMessage {
    std::string subject;
    std::string data;
    std::map<std::string, std::string> headers;  // the first value of each
    std::vector<std::string> routes;             // every Kelno-route, in order
};

// The data centre's side in the tests: the NATS C client reading the
// stream back and publishing into it.
class StreamClient {
public:
    explicit StreamClient(const std::string& servers);
    ~StreamClient();
    StreamClient(const StreamClient&) = delete;
    StreamClient& operator=(const StreamClient&) = delete;

    // Every message of the stream, in order.
    std::vector<StoredMessage> readAll(const std::string& stream = "KELNO");
    // Publishes and waits for the PubAck (retried while the cluster
    // recovers); false when none came within `attempts` tries.
    bool publish(const std::string& subject, const std::string& data,
                 const std::map<std::string, std::string>& headers = {}, int attempts = 20);

private:
    natsConnection* connection = nullptr;
    jsCtx* js = nullptr;
};

}  // namespace kelno_test
