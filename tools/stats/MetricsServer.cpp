#include "MetricsServer.hpp"

#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>

#include <httplib.h>

#include <kelnou/Exception.hpp>

#include "PrometheusText.hpp"

namespace kelno_tools {

std::optional<ListenAddress> read_listen_address(const std::string& text) {
    const auto colon = text.rfind(':');
    std::string host = colon == std::string::npos ? "127.0.0.1" : text.substr(0, colon);
    const std::string port_text = colon == std::string::npos ? text : text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    errno = 0;
    char* end = nullptr;
    const long port = std::strtol(port_text.c_str(), &end, 10);
    if (host.empty() || port_text.empty() || *end != '\0' || errno == ERANGE || port < 1 ||
        port > 65535) {
        std::cerr << "--listen takes ADDRESS:PORT or PORT, a TCP port from 1 to 65535 (read \""
                  << text << "\")" << std::endl;
        return std::nullopt;
    }
    return ListenAddress{host, static_cast<int>(port)};
}

MetricsServer::MetricsServer(const ListenAddress& address)
    : server(std::make_unique<httplib::Server>()) {
    server->Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!latest) {
            response.status = 503;
            response.set_content("no statistics document from the node yet\n", "text/plain");
            return;
        }
        response.set_content(*latest, prometheus_content_type);
    });
    // SO_REUSEADDR alone: the library's default adds SO_REUSEPORT, with which a
    // second kelno_stats on the same port would bind too and get half the scrapes.
    server->set_socket_options([](int sock) {
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    if (!server->bind_to_port(address.host.c_str(), address.port)) {
        throw kelnou::GeneralException("--listen: cannot listen on " + address.host + ":" +
                                       std::to_string(address.port));
    }
    // The server's threads never take the stop signals: they are the main
    // thread's, whose socket layer ends the program on them.
    sigset_t stop_signals, previous;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
    listener = std::thread([this] { server->listen_after_bind(); });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // stop() before the loop runs would be lost, and the destructor would wait forever.
    for (int waited = 0; !server->is_running() && waited < 5000; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

MetricsServer::~MetricsServer() {
    server->stop();
    if (listener.joinable()) listener.join();
}

void MetricsServer::publish(std::string text) {
    std::lock_guard<std::mutex> lock(mutex);
    latest = std::move(text);
}

}  // namespace kelno_tools
