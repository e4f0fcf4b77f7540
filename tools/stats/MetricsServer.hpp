#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace kelno_tools {

// Where --listen binds: "ADDRESS:PORT", or a port alone for the loopback
// interface. An IPv6 address is written in brackets.
struct ListenAddress {
    std::string host;
    int port;
};
// Nothing, after saying why on standard error, for text that is not one.
std::optional<ListenAddress> read_listen_address(const std::string& text);

// Serves GET /metrics over HTTP (cpp-httplib) on its own threads: the last
// text given to publish(), or 503 until there is one. Stops on destruction.
class MetricsServer {
public:
    // Binds now; kelnou::GeneralException when the address cannot be bound.
    explicit MetricsServer(const ListenAddress& address);
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    void publish(std::string text);

private:
    std::unique_ptr<httplib::Server> server;
    std::thread listener;
    std::mutex mutex;
    std::optional<std::string> latest;
};

}  // namespace kelno_tools
