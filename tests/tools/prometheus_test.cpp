// kelno_stats for Prometheus: the document in the text format, read back
// with prometheus_client's own parser; a text file for node_exporter and
// /metrics scraped over HTTP, both kept up to date until the tool is stopped.
#include <gtest/gtest.h>
#include <signal.h>
#include <zmq.h>

#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ChildProcess.hpp"
#include "DaemonProcess.hpp"
#include "FreePort.hpp"
#include "RawPeer.hpp"
#include "TempDir.hpp"

namespace {

using kelno_test::ChildProcess;
using kelno_test::DaemonOptions;
using kelno_test::DaemonProcess;
using kelno_test::program_path;
using namespace std::chrono_literals;

// Debian's interpreter, where python3-prometheus-client is installed.
const char* const kPython = "/usr/bin/python3";

// The families prometheus_check.py read from `source`; skips the test when
// the parser is not installed.
nlohmann::json parsed(const std::string& source) {
    ChildProcess check({kPython, KELNO_PROMETHEUS_CHECK, source});
    const auto status = check.waitExit(30s);
    if (status == 2) return nullptr;
    EXPECT_EQ(status, 0) << check.err();
    return status == 0 ? nlohmann::json::parse(check.out()) : nlohmann::json::object();
}

#define PARSED_OR_SKIP(variable, source)                                                   \
    const nlohmann::json variable = parsed(source);                                        \
    if (variable.is_null()) GTEST_SKIP() << "python3-prometheus-client is not installed"; \
    ASSERT_TRUE(variable.contains("families")) << variable.dump()

// The value of the sample `name` whose labels include `labels`; NaN for none.
double sample(const nlohmann::json& families, const std::string& name,
              const nlohmann::json& labels = nlohmann::json::object()) {
    for (const auto& [family, content] : families.items()) {
        for (const auto& entry : content["samples"]) {
            if (entry[0] != name) continue;
            bool matches = true;
            for (const auto& [label, value] : labels.items()) {
                matches = matches && entry[1].contains(label) && entry[1][label] == value;
            }
            if (matches) return entry[2].get<double>();
        }
    }
    return std::nan("");
}

// A node "watched" below "up", both publishing their documents every second,
// with one message passed up.
struct WatchedChain {
    WatchedChain() {
        DaemonOptions up_options{"up", std::nullopt, 1, "kelno.stats.interval=1\n"};
        up = std::make_unique<DaemonProcess>(up_options);
        DaemonOptions options{"watched", up->channelerEndpoint(), 1,
                              "kelno.stats.interval=1\nkelno.store.max_messages=100\n"};
        watched = std::make_unique<DaemonProcess>(options);
        kelno_test::RawPeer client(ZMQ_DEALER);
        client.connect(watched->channelerEndpoint());
        kelno_test::WireMessage message;
        message.routes = {"up"};
        client.send(message.frames());
        EXPECT_TRUE(client.receive());
    }
    std::vector<std::string> ports() const {
        return {std::to_string(watched->channelerPort()), std::to_string(watched->broadcasterPort())};
    }
    std::unique_ptr<DaemonProcess> up;
    std::unique_ptr<DaemonProcess> watched;
};

TEST(Prometheus, TheDocumentInTheTextFormatParses) {
    WatchedChain chain;
    const auto ports = chain.ports();
    ChildProcess stats({program_path("kelno_stats"), "--prometheus", ports[0], ports[1]});
    ASSERT_EQ(stats.waitExit(15s), 0) << stats.err();
    const std::string text = stats.out();
    kelno_test::TempDir dir;
    PARSED_OR_SKIP(result, dir.write("stats.prom", text));
    const auto& families = result["families"];

    // Every family has its HELP and TYPE, every sample the node's name.
    for (const auto& [name, family] : families.items()) {
        SCOPED_TRACE(name);
        EXPECT_NE(text.find("# HELP " + family["samples"][0][0].get<std::string>()),
                  std::string::npos);
        EXPECT_FALSE(family["help"].get<std::string>().empty());
        for (const auto& entry : family["samples"]) EXPECT_EQ(entry[1]["node"], "watched");
        if (family["type"] == "counter") {
            for (const auto& entry : family["samples"]) {
                const std::string sample_name = entry[0];
                EXPECT_EQ(sample_name.substr(sample_name.size() - 6), "_total");
            }
        }
    }
    EXPECT_EQ(families["kelno_messages_received"]["type"], "counter");
    EXPECT_EQ(sample(families, "kelno_messages_received_total"), 1);
    EXPECT_EQ(sample(families, "kelno_messages_forwarded_total"), 1);
    EXPECT_EQ(families["kelno_messages_stored"]["type"], "gauge");
    EXPECT_EQ(families["kelno_drops"]["type"], "counter");
    std::set<std::string> reasons;
    for (const auto& entry : families["kelno_drops"]["samples"]) reasons.insert(entry[1]["reason"]);
    EXPECT_EQ(reasons, (std::set<std::string>{"channeler_queue_full", "upstream_queue_full",
                                              "subscriber_queue_full", "duplicate", "store_bound",
                                              "expired"}));
    EXPECT_EQ(sample(families, "kelno_upstream_connected",
                     {{"remote", chain.up->channelerEndpoint()}}),
              1);
    EXPECT_EQ(stats.err(), "");
}

// Both follow the node: the file is replaced whole at each document, and a
// scrape gets the same families; SIGTERM ends the tool with status 0.
TEST(Prometheus, TextfileAndMetricsFollowTheNode) {
    WatchedChain chain;
    const auto ports = chain.ports();
    kelno_test::TempDir dir;
    const std::string file = dir.path() + "/kelno.prom";
    std::vector<std::string> argv = {program_path("kelno_stats"), "--textfile", file};
#ifdef KELNO_STATS_LISTEN
    const int http_port = kelno_test::free_port();
    argv.insert(argv.end(), {"--listen", "127.0.0.1:" + std::to_string(http_port)});
#endif
    argv.insert(argv.end(), ports.begin(), ports.end());
    ChildProcess stats(argv);

    PARSED_OR_SKIP(from_file, file) << stats.out() << stats.err();
    EXPECT_EQ(sample(from_file["families"], "kelno_messages_received_total"), 1);
#ifdef KELNO_STATS_LISTEN
    ASSERT_TRUE(stats.waitForOut("Serving /metrics on 127.0.0.1:" + std::to_string(http_port)));
    PARSED_OR_SKIP(scraped,
                   "http://127.0.0.1:" + std::to_string(http_port) + "/metrics");
    EXPECT_EQ(scraped["content_type"], "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(sample(scraped["families"], "kelno_messages_forwarded_total"), 1);
    EXPECT_EQ(scraped["families"]["kelno_drops"]["type"], "counter");
#endif
    stats.signal(SIGTERM);
    EXPECT_EQ(stats.waitExit(10s), 0) << stats.err();
    // Nothing half written is left beside it.
    ChildProcess listing({"/bin/ls", "-A", dir.path()});
    ASSERT_EQ(listing.waitExit(), 0);
    EXPECT_EQ(listing.out(), "kelno.prom\n");
#ifndef KELNO_STATS_LISTEN
    GTEST_SKIP() << "kelno_stats was built without cpp-httplib: /metrics not tested";
#endif
}

}  // namespace
