// kelno_top: follows the statistics documents of one or several nodes on
// this machine and shows one row per node, refreshed at each document, in
// the manner of top. With --once it prints one plain table and ends.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <cplt/Context.hpp>
#include <cplt/Exception.hpp>
#include <cplt/InputSelector.hpp>
#include <cplt/Socket.hpp>
#include <kelnom/Message.hpp>
#include <kelnom/Receiver.hpp>
#include <kelnou/Exception.hpp>

#include "MessageBlock.hpp"
#include "NodeFigures.hpp"
#include "NodeTable.hpp"
#include "Terminal.hpp"

namespace {

// The prefix is used both for subscribing and as an exact match in read, so a longer app id that
// shares the prefix is dropped there.
const char* const stats_app_id = "kelno.stats";
constexpr long default_once_wait_seconds = 10;

void print_usage() {
    std::cerr << "Usage: kelno_top [--once [--wait SECONDS]] [HOST:]BROADCASTER_PORT..." << std::endl;
    std::cerr << "Shows the statistics documents (kelno.stats.interval) of each node whose "
                 "broadcaster is given; q or Ctrl-C quits. --once prints one table once every "
                 "node sent two documents, or after SECONDS ("
              << default_once_wait_seconds << "), and ends." << std::endl;
}

struct Options {
    bool once = false;
    long wait_seconds = default_once_wait_seconds;
    std::vector<std::string> endpoints;
};

// The text is rejected when it is empty, has trailing characters, overflows a long, or falls
// outside the range: "12x" stops at 'x', and "0" is below a lowest of 1.
std::optional<long> whole_number(const std::string& text, long lowest, long highest) {
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno == ERANGE || value < lowest || value > highest) {
        return std::nullopt;
    }
    return value;
}

// "PORT" is the broadcaster on this machine; "HOST:PORT" names the host.
std::optional<std::string> endpoint_of(const std::string& text) {
    const auto colon = text.rfind(':');
    const std::string host = colon == std::string::npos ? "127.0.0.1" : text.substr(0, colon);
    const auto port = whole_number(colon == std::string::npos ? text : text.substr(colon + 1), 1,
                                   65535);
    if (host.empty() || !port) return std::nullopt;
    return "tcp://" + host + ":" + std::to_string(*port);
}

std::optional<Options> read_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--once") {
            options.once = true;
        } else if (argument == "--wait" && i + 1 < argc) {
            const auto seconds = whole_number(argv[++i], 1, 86400);
            if (!seconds) {
                std::cerr << "--wait takes a whole number of seconds from 1 to 86400" << std::endl;
                return std::nullopt;
            }
            options.wait_seconds = *seconds;
        } else if (const auto endpoint = endpoint_of(argument)) {
            options.endpoints.push_back(*endpoint);
        } else {
            std::cerr << "Not a broadcaster port nor an option: " << argument << std::endl;
            return std::nullopt;
        }
    }
    // With no broadcaster given, the caller prints usage and exits with 1.
    if (options.endpoints.empty()) return std::nullopt;
    return options;
}

// A subscriber of one node's statistics documents.
struct Subscription {
    // The receiver keeps the socket's address, which is why each Subscription lives behind a
    // unique_ptr in Top, whose address stays put as the vector grows. The socket is declared
    // first, so it is built before the receiver.
    explicit Subscription(const std::string& endpoint)
        : socket(cplt::SocketType::Sub), receiver(&socket) {
        socket.connect(endpoint);
        socket.subscribe(stats_app_id);
    }
    cplt::Socket socket;
    kelnom::Receiver receiver;
};

class Top {
public:
    explicit Top(const Options& options) : options(options) {
        for (const auto& endpoint : options.endpoints) {
            // nodes and subscriptions are filled in step, so an index names the same node in both,
            // and read relies on this.
            nodes.emplace_back(endpoint);
            subscriptions.push_back(std::make_unique<Subscription>(endpoint));
        }
    }

    int runOnce() {
        auto selector = makeSelector({});
        const auto deadline = kelno_top::Clock::now() + std::chrono::seconds(options.wait_seconds);
        // The loop waits until every node has two documents, so that rates can show, or until the
        // deadline, whichever comes first.
        while (!allHave(2)) {
            const auto left = deadline - kelno_top::Clock::now();
            if (left <= kelno_top::Clock::duration::zero()) break;
            // Rounding up keeps a wait of less than a millisecond from becoming a zero timeout
            // that would spin.
            selector.run(std::chrono::ceil<std::chrono::milliseconds>(left));
        }
        for (const auto& line : kelno_top::node_table(nodes, kelno_top::Clock::now())) {
            std::cout << line << "\n";
        }
        std::cout << std::flush;
        // The exit status is 0 when every node sent at least one document, even when rates are
        // still missing.
        return allHave(1) ? 0 : 1;
    }

    int runLive() {
        kelno_top::Terminal terminal;
        bool quit = false;
        // Standard input is watched next to the sockets, and any q or Q among the keys read ends
        // the loop after the current pass.
        auto selector = makeSelector({{STDIN_FILENO, [&](int) {
                                           for (const char key : terminal.typed()) {
                                               if (key == 'q' || key == 'Q') quit = true;
                                           }
                                       }}});
        try {
            while (!quit) {
                terminal.show(screen());
                // Once a second at least, so that an overdue node shows as one.
                selector.run(std::chrono::milliseconds(1000));
            }
        } catch (const cplt::ZmqTermination&) {
            // Ctrl-C or SIGTERM: the terminal is restored on the way out.
        }
        return 0;
    }

private:
    cplt::InputSelector makeSelector(
        std::vector<std::pair<int, cplt::InputSelector::DescriptorHandler>> descriptors) {
        std::vector<std::pair<cplt::Socket*, cplt::InputSelector::Handler>> entries;
        for (std::size_t i = 0; i < subscriptions.size(); ++i) {
            // The index is captured by value, so each socket's handler updates its own node.
            entries.emplace_back(&subscriptions[i]->socket, [this, i](cplt::Socket*) { read(i); });
        }
        return cplt::InputSelector(std::move(entries), std::move(descriptors));
    }

    void read(std::size_t index) {
        std::unique_ptr<kelnom::internal_objects::Request> request;
        try {
            request = subscriptions[index]->receiver.receivePublished().request;
        } catch (const cplt::ZmqTermination&) {
            // Termination is passed on to end the program, while any other failure to decode skips
            // just this message.
            throw;
        } catch (const std::exception&) {
            return;  // not a message of ours: the next one may be
        }
        const auto* message = dynamic_cast<const kelnom::Message*>(request.get());
        if (message == nullptr || message->appId() != stats_app_id) return;
        auto document = parse_json_payload(message->payload());
        if (!document || !document->is_object()) return;
        // The message's validity serves as the node's interval for the overdue test.
        nodes[index].take(std::move(*document),
                          std::chrono::seconds(message->validFor().count()),
                          kelno_top::Clock::now());
    }

    bool allHave(int documents) const {
        for (const auto& node : nodes) {
            if (node.documents() < documents) return false;
        }
        return true;
    }

    std::vector<std::string> screen() const {
        char clock[16];
        const std::time_t now = std::time(nullptr);
        // This is the wall-clock time for the heading, while the table's ages use the steady
        // clock.
        std::strftime(clock, sizeof clock, "%H:%M:%S", std::localtime(&now));
        std::vector<std::string> lines = {"kelno_top " + std::string(clock) + "  " +
                                              std::to_string(nodes.size()) +
                                              " nodes  (q quits)",
                                          ""};
        for (auto& line : kelno_top::node_table(nodes, kelno_top::Clock::now())) {
            lines.push_back(std::move(line));
        }
        return lines;
    }

    // This is a reference: main's options must outlive this Top, which they do within main.
    const Options& options;
    std::vector<kelno_top::NodeFigures> nodes;
    std::vector<std::unique_ptr<Subscription>> subscriptions;
};

}  // namespace

int main(int argc, char** argv) {
    const auto options = read_options(argc, argv);
    if (!options) {
        print_usage();
        return 1;
    }
    // Only live mode needs a terminal, so --once works with redirected output.
    if (!options->once && !kelno_top::Terminal::available()) {
        std::cerr << "kelno_top needs a terminal; kelno_top --once prints one table" << std::endl;
        return 1;
    }
    try {
        // Signal handling is installed before any socket exists, so Ctrl-C or SIGTERM during a
        // wait arrives as cplt::ZmqTermination and exits with 0.
        cplt::Context::installSignalHandling();
        Top top(*options);
        return options->once ? top.runOnce() : top.runLive();
    } catch (const cplt::ZmqTermination&) {
        return 0;
    } catch (const kelnou::Exception& error) {
        std::cerr << "kelno_top: " << error.generateMessage() << std::endl;
    } catch (const std::exception& error) {
        std::cerr << "kelno_top: " << error.what() << std::endl;
    }
    return 1;
}
