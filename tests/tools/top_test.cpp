// kelno_top: one table of a three-node chain for scripts, and the live view
// under a real terminal (tmux), which q and Ctrl-C leave as it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.hpp"
#include "DaemonProcess.hpp"
#include "TempDir.hpp"

namespace {

using kelno_test::ChildProcess;
using kelno_test::DaemonOptions;
using kelno_test::DaemonProcess;
using kelno_test::program_path;
using namespace std::chrono_literals;

// "top" <- "middle" <- "bottom", each publishing its document every second.
struct ThreeNodeChain {
    ThreeNodeChain() {
        std::optional<std::string> upstream;
        for (const char* name : {"top", "middle", "bottom"}) {
            DaemonOptions options{name, upstream, 1, "kelno.stats.interval=1\n"};
            nodes.push_back(std::make_unique<DaemonProcess>(options));
            upstream = nodes.back()->channelerEndpoint();
        }
    }
    std::vector<std::string> broadcasterPorts() const {
        std::vector<std::string> ports;
        for (const auto& node : nodes) ports.push_back(std::to_string(node->broadcasterPort()));
        return ports;
    }
    std::vector<std::unique_ptr<DaemonProcess>> nodes;
};

std::vector<std::vector<std::string>> words_by_line(const std::string& text) {
    std::vector<std::vector<std::string>> lines;
    std::istringstream input(text);
    for (std::string line; std::getline(input, line);) {
        std::istringstream words(line);
        lines.emplace_back();
        for (std::string word; words >> word;) lines.back().push_back(word);
    }
    return lines;
}

TEST(Top, OncePrintsOneRowPerNodeOfAChain) {
    ThreeNodeChain chain;
    std::vector<std::string> argv = {program_path("kelno_top"), "--once"};
    for (const auto& port : chain.broadcasterPorts()) argv.push_back(port);
    ChildProcess top(argv);
    ASSERT_EQ(top.waitExit(30s), 0) << top.err();
    const auto lines = words_by_line(top.out());
    ASSERT_EQ(lines.size(), 4u) << top.out();
    const std::vector<std::string> headings = {
        "NODE", "STATE", "RECV/s", "FWD/s", "PUB/s", "ACK/s", "KEPT", "BYTES",
        "UPSTREAM", "AGE", "UNACK", "PEERS", "P50ms", "MAXms", "DROPS"};
    EXPECT_EQ(lines[0], headings);
    const std::vector<std::string> names = {"top", "middle", "bottom"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        const auto& row = lines[i + 1];
        ASSERT_EQ(row.size(), headings.size()) << top.out();
        EXPECT_EQ(row[0], names[i]);
        EXPECT_EQ(row[1], "ok");
        EXPECT_EQ(row[2], "0.0");  // rates: two documents came
        EXPECT_EQ(row[8], i == 0 ? "-" : "up");
        // Each node is polled by the one below it; "bottom" has none.
        EXPECT_EQ(row[11], i < 2 ? "1" : "0");
        EXPECT_EQ(row[14], "-");  // nothing dropped
    }
    EXPECT_EQ(top.err(), "");
}

TEST(Top, OnceSaysWhichNodeSentNothing) {
    DaemonProcess silent;  // no statistics interval
    ChildProcess top({program_path("kelno_top"), "--once", "--wait", "2",
                      std::to_string(silent.broadcasterPort())});
    ASSERT_EQ(top.waitExit(15s), 1);
    const auto lines = words_by_line(top.out());
    ASSERT_EQ(lines.size(), 2u) << top.out();
    EXPECT_EQ(lines[1][0], "127.0.0.1:" + std::to_string(silent.broadcasterPort()));
    EXPECT_EQ(lines[1][1], "waiting");
}

// A tmux server of its own, killed at the end.
class Tmux {
public:
    Tmux() : socket_name("kelno_top_test_" + std::to_string(::getpid())) {}
    ~Tmux() { run({"kill-server"}); }

    std::optional<int> run(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"/usr/bin/tmux", "-L", socket_name});
        ChildProcess tmux(arguments);
        const auto status = tmux.waitExit(10s);
        last_out = tmux.out();
        return status;
    }
    // The pane's text once `text` shows in it, or what it showed last.
    std::string waitForScreen(const std::string& text) {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until) {
            // No event tells when a terminal shows something: look every 100 ms.
            if (run({"capture-pane", "-p", "-t", "top"}) == 0 &&
                last_out.find(text) != std::string::npos) {
                return last_out;
            }
            std::this_thread::sleep_for(100ms);
        }
        return last_out;
    }

    std::string last_out;

private:
    std::string socket_name;
};

// The view shows the chain's rows; q and Ctrl-C both end it with status 0,
// and the terminal has its line editing and echo back.
TEST(Top, TheLiveViewQuitsOnQAndCtrlCRestoringTheTerminal) {
    if (kelno_test::under_emulator()) {
        GTEST_SKIP() << "tmux would start kelno_top outside the emulator the tests run under";
    }
    if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
    ThreeNodeChain chain;
    kelno_test::TempDir dir;
    std::string command = program_path("kelno_top");
    for (const auto& port : chain.broadcasterPorts()) command += " " + port;
    for (const std::string key : {"q", "C-c"}) {
        SCOPED_TRACE(key);
        const std::string after = dir.path() + "/after-" + key;
        Tmux tmux;
        ASSERT_EQ(tmux.run({"new-session", "-d", "-s", "top", "-x", "160", "-y", "12",
                            // The shell outlives Ctrl-C, as a login shell does.
                            "/bin/sh -c 'trap : INT; " + command + "; echo status $? >" + after +
                                "; stty -a >>" + after + "; sleep 30'"}),
                  0);
        for (const char* row : {"top     ok", "middle  ok", "bottom  ok"}) {
            const std::string screen = tmux.waitForScreen(row);
            EXPECT_NE(screen.find(row), std::string::npos) << screen;
        }
        EXPECT_NE(tmux.last_out.find("3 nodes  (q quits)"), std::string::npos) << tmux.last_out;
        EXPECT_NE(tmux.last_out.find("NODE    STATE"), std::string::npos) << tmux.last_out;
        ASSERT_EQ(tmux.run({"send-keys", "-t", "top", key}), 0);
        // The shell's line comes once kelno_top has ended.
        std::string state;
        for (int tries = 0; tries < 200 && state.find("speed") == std::string::npos; ++tries) {
            std::this_thread::sleep_for(50ms);
            ChildProcess cat({"/bin/cat", after});
            cat.waitExit();
            state = cat.out();
        }
        EXPECT_EQ(state.rfind("status 0\n", 0), 0u) << state;
        EXPECT_NE(state.find(" icanon"), std::string::npos) << state;
        EXPECT_NE(state.find(" echo "), std::string::npos) << state;
        // The alternate screen is left: the table is gone from the pane.
        ASSERT_EQ(tmux.run({"capture-pane", "-p", "-t", "top"}), 0);
        EXPECT_EQ(tmux.last_out.find("NODE    STATE"), std::string::npos) << tmux.last_out;
    }
}

}  // namespace
