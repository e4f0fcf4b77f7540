// kelno_stats: prints the next statistics document of the local node,
// indented, and ends. It only listens: the node publishes the document under
// "kelno.stats" every kelno.stats.interval seconds, and without that setting
// nothing comes, which the bounded wait says.
//
// For Prometheus: --prometheus prints the document in the text exposition
// format instead; --textfile and --listen keep running and give every
// document to node_exporter's textfile collector or to scrapes of /metrics.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <cplt/Exception.hpp>
#include <kelnom/Client.hpp>

#include "AtomicFile.hpp"
#include "MessageBlock.hpp"
#include "PrometheusText.hpp"
#include "ToolMain.hpp"
#ifdef KELNO_STATS_LISTEN
#include "MetricsServer.hpp"
#endif

namespace {

// Sent as this client's own application id; stats_app_id is both the subscription and the only
// application id whose messages are taken.
const char* const own_app_id = "kelno_stats";
const char* const stats_app_id = "kelno.stats";
// Without a third argument the single-document mode waits 30 seconds; read_wait_seconds accepts 1
// to 86400, which is one day.
constexpr long default_wait_seconds = 30;
constexpr long longest_wait_seconds = 86400;

void print_usage(const std::string& invocation) {
    std::cerr << "Usage: " << invocation
              << " [--prometheus] [--textfile PATH] [--listen [ADDRESS:]PORT] channeler_port "
                 "broadcaster_port [wait_seconds]"
              << std::endl;
    std::cerr << "Prints the node's next statistics document; waits at most wait_seconds ("
              << default_wait_seconds << ") for it." << std::endl;
    std::cerr << "--prometheus prints it in Prometheus' text format. --textfile rewrites PATH "
                 "and --listen serves /metrics (loopback unless an address is given) at every "
                 "document, until stopped."
              << std::endl;
}

// positional holds the channeler port, the broadcaster port and the optional wait seconds, in that
// order, as pointers into argv.
struct Options {
    bool prometheus = false;
    std::optional<std::string> textfile;
    std::optional<std::string> listen;
    std::vector<const char*> positional;
    // Either output target switches to the long-running mode, where --prometheus has no effect
    // because that mode always writes Prometheus text.
    bool follows() const { return textfile || listen; }
};

// Nothing, after saying why, for arguments that are not a valid call.
std::optional<Options> read_options(int argc, char** argv) {
    Options options;
    // Options and positional arguments may be mixed in any order, and a repeated --textfile or
    // --listen keeps its last value.
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool takes_value = argument == "--textfile" || argument == "--listen";
        if (argument == "--prometheus") {
            options.prometheus = true;
        } else if (takes_value && i + 1 < argc) {
            (argument == "--textfile" ? options.textfile : options.listen) = argv[++i];
        } else if (argument.rfind("--", 0) == 0) {
            // Also reached by --textfile or --listen as the last argument, since the value branch
            // above needs i + 1 < argc.
            std::cerr << "Unknown option or option without its value: " << argument << std::endl;
            return std::nullopt;
        } else {
            options.positional.push_back(argv[i]);
        }
    }
    const std::size_t count = options.positional.size();
    // Following runs without end, so it takes no wait_seconds: it allows two positional arguments
    // only, against two or three otherwise.
    if (count < 2 || count > 3 || (options.follows() && count == 3)) return std::nullopt;
    return options;
}

std::optional<long> read_wait_seconds(const char* text) {
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // end == text rejects empty or non-numeric text, *end rejects trailing characters such as
    // "30s", and ERANGE catches values beyond the range of long.
    if (end == text || *end != '\0' || errno == ERANGE || value < 1 ||
        value > longest_wait_seconds) {
        std::cerr << "wait_seconds must be a whole number from 1 to " << longest_wait_seconds
                  << " (read \"" << text << "\")" << std::endl;
        return std::nullopt;
    }
    return value;
}

// Calls `take` with each statistics document of the node, until it returns
// false or `wait` passes without one. True when `take` ended it.
template <typename Take>
bool follow_documents(kelnom::Client& client, std::chrono::seconds wait, Take&& take) {
    std::vector<nlohmann::json> documents;
    // Messages are only gathered here, during client.check; take runs afterwards in the loop
    // below, outside the client's callback.
    client.onMessage([&documents](std::unique_ptr<kelnom::Message> message) {
        // The subscription is a prefix: "kelno.stats.more" would match it too.
        if (message->appId() != stats_app_id) return;
        // A payload that parse_json_payload gives nothing for is skipped and does not reset the
        // deadline.
        if (auto parsed = parse_json_payload(message->payload())) {
            documents.push_back(std::move(*parsed));
        }
    });
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + wait;
    while (true) {
        for (auto& document : documents) {
            if (!take(document)) return true;
            // Every document restarts the wait, so the wait is measured from the last one: with 60
            // seconds and a document at 10 s, silence is reported at 70 s.
            deadline = Clock::now() + wait;
        }
        documents.clear();
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return false;
        // Rounded up so that a remainder of, say, 0.4 ms still waits 1 ms rather than 0, and the
        // loop does not spin.
        client.check(std::chrono::ceil<kelnom::Client::Milliseconds>(left));
    }
}

void say_nothing_came(const kelno_tools::Ports& ports, long seconds) {
    std::cerr << "No statistics document came from the node on ports " << ports.channeler
              << " and " << ports.broadcaster << " within " << seconds
              << " seconds (is kelno.stats.interval set?)" << std::endl;
}

int print_next_document(const kelno_tools::Ports& ports, std::chrono::seconds wait,
                        bool prometheus) {
    // Stopping shows up as cplt::ZmqTermination, which is caught below.
    kelnom::Client client(own_app_id, ports.broadcaster, ports.channeler, {stats_app_id});
    std::optional<nlohmann::json> document;
    try {
        // Returning false after storing the first document ends the wait at once; any later
        // documents in the same batch are ignored.
        follow_documents(client, wait, [&document](const nlohmann::json& next) {
            document = next;
            return false;
        });
    } catch (const cplt::ZmqTermination&) {
        std::cerr << "Stopped before a statistics document came." << std::endl;
        return 1;
    }
    // Empty once the whole wait passed with no document, which gives exit status 1 and a hint
    // about kelno.stats.interval.
    if (!document) {
        say_nothing_came(ports, static_cast<long>(wait.count()));
        return 1;
    }
    if (prometheus) {
        std::cout << kelno_tools::prometheus_text(*document) << std::flush;
    } else {
        std::cout << document->dump(2) << std::endl;
    }
    return 0;
}

// Keeps the text file and /metrics up to date until SIGINT or SIGTERM.
int keep_publishing(const kelno_tools::Ports& ports, const Options& options) {
#ifdef KELNO_STATS_LISTEN
    std::unique_ptr<kelno_tools::MetricsServer> server;
    // The address is checked before anything binds; a port the server cannot bind throws
    // kelnou::GeneralException from the constructor.
    if (options.listen) {
        const auto address = kelno_tools::read_listen_address(*options.listen);
        if (!address) return 1;
        server = std::make_unique<kelno_tools::MetricsServer>(*address);
        std::cout << "Serving /metrics on " << address->host << ":" << address->port
                  << std::endl;
    }
#else
    if (options.listen) {
        std::cerr << "--listen: this kelno_stats was built without cpp-httplib; use --textfile"
                  << std::endl;
        return 1;
    }
#endif
    kelnom::Client client(own_app_id, ports.broadcaster, ports.channeler, {stats_app_id});
    constexpr long quiet_report_seconds = 60;
    try {
        while (true) {
            const bool took = follow_documents(
                client, std::chrono::seconds(quiet_report_seconds),
                [&](const nlohmann::json& document) {
                    const std::string text = kelno_tools::prometheus_text(document);
                    // Its result is not checked: a failed write was already reported on standard
                    // error, and the next document tries again.
                    if (options.textfile) kelno_tools::write_file_atomically(*options.textfile, text);
#ifdef KELNO_STATS_LISTEN
                    if (server) server->publish(text);
#endif
                    // Always true, so follow_documents only returns after 60 quiet seconds; the
                    // loop then reports the silence and starts waiting again.
                    return true;
                });
            if (!took) say_nothing_came(ports, quiet_report_seconds);
        }
    } catch (const cplt::ZmqTermination&) {
        // The order to stop; the last file written stays.
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = read_options(argc, argv);
    if (!options) {
        print_usage(kelno_tools::invocation_name(argc, argv, "kelno_stats"));
        return 1;
    }
    // The channeler port comes first and the broadcaster port second, as the usage line lists
    // them.
    const auto ports = kelno_tools::read_ports(options->positional[0], options->positional[1]);
    if (!ports) return 1;
    std::optional<long> wait = default_wait_seconds;
    // Only reachable when not following, since read_options refuses a third positional argument in
    // that mode.
    if (options->positional.size() == 3) wait = read_wait_seconds(options->positional[2]);
    if (!wait) return 1;
    return kelno_tools::run_or_abort("kelno_stats", [&] {
        if (options->follows()) return keep_publishing(*ports, *options);
        return print_next_document(*ports, std::chrono::seconds(*wait), options->prometheus);
    });
}
