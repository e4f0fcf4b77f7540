// kelno_wire_peer: the C++ client's side of the Python client's interop tests.
//   kelno_wire_peer listen CHANNELER BROADCASTER APP_ID COUNT SECONDS
//     prints one JSON line per message published for APP_ID (routes, every
//     protocol header, payload in hex) until COUNT came or SECONDS passed
//   kelno_wire_peer send CHANNELER BROADCASTER APP_ID TYPE VALID_FOR ACK_MODE HEX [ROUTE...]
//     sends one message, prints the same JSON line for it, and exits 0 once
//     the node acknowledged it (1 after ten seconds without)
//   kelno_wire_peer rate CHANNELER BROADCASTER SIZE WINDOW WARMUP_MS MEASURE_MS
//     the benchmark's live path for the C++ client: a sender that keeps at
//     most WINDOW unacknowledged messages of SIZE bytes in flight and a
//     subscriber; prints the deliveries per second counted after the warm-up
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <kelnom/Client.hpp>

namespace {

using Clock = std::chrono::steady_clock;

std::string to_hex(const char* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        const auto byte = static_cast<unsigned char>(data[i]);
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

std::string from_hex(const std::string& text) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

// Names travel as bytes: hex keeps them exact whatever they hold.
nlohmann::json describe(const kelnom::Message& message) {
    nlohmann::json headers = nlohmann::json::object();
    for (const auto& [key, value] : message.create_protocol_headers()) {
        headers[key] = to_hex(value.data(), value.size());
    }
    nlohmann::json routes = nlohmann::json::array();
    for (const auto& route : message.pushRoutes()) routes.push_back(to_hex(route.data(), route.size()));
    const kelnom::Payload& payload = message.payload();
    return {{"routes", routes},
            {"headers", headers},
            {"payload", to_hex(payload.getBuffer(), payload.size())}};
}

int listen(int channeler, int broadcaster, const std::string& app_id, int count, int seconds) {
    kelnom::Client client("wire_peer", broadcaster, channeler, {app_id});
    int received = 0;
    client.onMessage([&](std::unique_ptr<kelnom::Message> message) {
        std::cout << describe(*message).dump() << std::endl;
        ++received;
    });
    std::cout << "listening" << std::endl;
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (received < count && Clock::now() < deadline) {
        client.check(kelnom::Client::Milliseconds(100));
    }
    return received >= count ? 0 : 1;
}

int send(int channeler, int broadcaster, const std::string& app_id, const std::string& type,
         long long valid_for, int ack_mode, const std::string& hex,
         std::vector<std::string> routes) {
    kelnom::Client client(app_id, broadcaster, channeler, {});
    const std::string bytes = from_hex(hex);
    kelnom::Payload payload(static_cast<unsigned>(bytes.size()), type);
    if (!bytes.empty()) std::copy(bytes.begin(), bytes.end(), payload.getBuffer());
    kelnom::Message message(
        std::move(payload),
        kelnom::Message::Config(app_id, std::move(routes), kelnom::Message::Seconds(valid_for),
                                static_cast<kelnom::Message::AckMode>(ack_mode)));
    std::cout << describe(message).dump() << std::endl;
    bool acknowledged = false;
    client.send(std::move(message), [&] { acknowledged = true; });
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!acknowledged && Clock::now() < deadline) {
        client.send_all_msgs();
        client.check(kelnom::Client::Milliseconds(100));
    }
    return acknowledged ? 0 : 1;
}

// As the benchmark drives the C++ client: an I/O thread per client, and the
// main thread sending whenever the window has room.
int rate(int channeler, int broadcaster, unsigned size, long window, long warmup_ms,
         long measure_ms) {
    kelnom::Client sender("rate_sender", broadcaster, channeler, {});
    kelnom::Client subscriber("rate_subscriber", broadcaster, channeler, {"rate_sender"});
    std::atomic<long> acknowledged{0};
    std::atomic<long> delivered{0};
    subscriber.onMessage([&](std::unique_ptr<kelnom::Message>) { ++delivered; });
    const auto io = [](kelnom::Client& client) {
        client.blockThreadForIO([](kelnou::Exception& error) { std::cerr << error.what() << std::endl; },
                                kelnom::Client::Milliseconds(100));
    };
    std::thread sender_io(io, std::ref(sender));
    std::thread subscriber_io(io, std::ref(subscriber));
    long sent = 0;
    const auto send_one = [&] {
        kelnom::Payload payload(size, "bytes");
        std::fill(payload.getBuffer(), payload.getBuffer() + size, 'x');
        sender.send(std::move(payload), {}, kelnom::Client::Seconds(60), [&] { ++acknowledged; },
                    kelnom::Message::AckMode::Ack);
        ++sent;
    };
    // Until the subscription has reached the node: nothing measured is lost to it.
    const auto setup_deadline = Clock::now() + std::chrono::seconds(10);
    while (delivered == 0 && Clock::now() < setup_deadline) {
        send_one();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto start = Clock::now();
    const auto measure_from = start + std::chrono::milliseconds(warmup_ms);
    const auto measure_until = measure_from + std::chrono::milliseconds(measure_ms);
    long delivered_at_start = -1;
    while (delivered > 0 && Clock::now() < measure_until) {
        if (delivered_at_start < 0 && Clock::now() >= measure_from) delivered_at_start = delivered;
        if (sent - acknowledged < window) {
            send_one();
        } else {
            std::this_thread::yield();
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - measure_from).count();
    sender.terminate();
    subscriber.terminate();
    sender_io.join();
    subscriber_io.join();
    if (delivered == 0) return 1;
    std::cout << static_cast<long>((delivered - delivered_at_start) / seconds) << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 6 && args[0] == "listen") {
        return listen(std::stoi(args[1]), std::stoi(args[2]), args[3], std::stoi(args[4]),
                      std::stoi(args[5]));
    }
    if (args.size() >= 8 && args[0] == "send") {
        return send(std::stoi(args[1]), std::stoi(args[2]), args[3], args[4], std::stoll(args[5]),
                    std::stoi(args[6]), args[7],
                    std::vector<std::string>(args.begin() + 8, args.end()));
    }
    if (args.size() == 7 && args[0] == "rate") {
        return rate(std::stoi(args[1]), std::stoi(args[2]), static_cast<unsigned>(std::stoul(args[3])),
                    std::stol(args[4]), std::stol(args[5]), std::stol(args[6]));
    }
    std::cerr << "usage: kelno_wire_peer listen CH BR APP_ID COUNT SECONDS | send CH BR APP_ID "
                 "TYPE VALID_FOR ACK_MODE HEX [ROUTE...] | rate CH BR SIZE WINDOW WARMUP_MS MEASURE_MS"
              << std::endl;
    return 2;
}
