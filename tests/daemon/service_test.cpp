// kelnod as a service: what it tells a service manager on NOTIFY_SOCKET, and
// what a SIGHUP changes in a running node.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "DaemonProcess.hpp"
#include "LocalClient.hpp"
#include "StatsReader.hpp"
#include "TempDir.hpp"

namespace kelno_test {
namespace {

using Clock = std::chrono::steady_clock;

// What a service manager binds: a datagram socket at a path.
class NotifyListener {
public:
    explicit NotifyListener(const std::string& socket_path) : path(socket_path) {
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("cannot bind " + path);
        }
    }
    ~NotifyListener() { ::close(fd); }

    // The next datagram, or nothing after `timeout`.
    std::optional<std::string> next(std::chrono::milliseconds timeout) {
        pollfd item{fd, POLLIN, 0};
        if (::poll(&item, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
        char buffer[4096];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0) return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(got));
    }

    // The first datagram that is not a watchdog ping, or nothing after `timeout`.
    std::optional<std::string> nextState(std::chrono::milliseconds timeout) {
        const auto until = Clock::now() + timeout;
        while (Clock::now() < until) {
            auto text = next(std::chrono::duration_cast<std::chrono::milliseconds>(
                until - Clock::now()));
            if (text && *text != "WATCHDOG=1") return text;
        }
        return std::nullopt;
    }

    // Watchdog pings within `period`.
    int pingsWithin(std::chrono::milliseconds period) {
        int pings = 0;
        const auto until = Clock::now() + period;
        while (Clock::now() < until) {
            auto text = next(std::chrono::duration_cast<std::chrono::milliseconds>(
                until - Clock::now()));
            if (text && *text == "WATCHDOG=1") ++pings;
        }
        return pings;
    }

    std::string path;

private:
    int fd = -1;
};

std::string file_text(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Rewrites one "key=value" line of the node's configuration file, or adds it.
void set_line(const DaemonProcess& node, const std::string& key, const std::string& value) {
    std::string text = file_text(node.configPath());
    const auto at = text.find(key + "=");
    if (at == std::string::npos) {
        text += key + "=" + value + "\n";
    } else {
        text.replace(at, text.find('\n', at) - at, key + "=" + value);
    }
    std::ofstream(node.configPath()) << text;
}

// Ready once it serves, a ping at half of WATCHDOG_USEC from its loop, none
// while the process is stopped, RELOADING then READY around a reload, and
// STOPPING at the end.
TEST(ServiceManager, ReadinessWatchdogReloadAndStopOnTheNotifySocket) {
    TempDir dir;
    NotifyListener manager(dir.path() + "/notify");
    // Pings every 150 ms: several in a second, however busy the machine.
    DaemonProcess node({}, {"NOTIFY_SOCKET=" + manager.path, "WATCHDOG_USEC=300000"});

    const auto ready = manager.nextState(std::chrono::seconds(10));
    ASSERT_TRUE(ready) << node.process().err();
    EXPECT_EQ(*ready, "READY=1\nSTATUS=serving");
    EXPECT_GE(manager.pingsWithin(std::chrono::milliseconds(1000)), 3);

    {
        Paused stopped(node.process());
        // What was sent before the stop took hold is read away first.
        while (manager.next(std::chrono::milliseconds(200))) {
        }
        EXPECT_EQ(manager.pingsWithin(std::chrono::milliseconds(1000)), 0);
    }
    EXPECT_GE(manager.pingsWithin(std::chrono::milliseconds(1000)), 2);

    node.process().signal(SIGHUP);
    const auto reloading = manager.nextState(std::chrono::seconds(10));
    ASSERT_TRUE(reloading);
    EXPECT_EQ(reloading->rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u) << *reloading;
    EXPECT_EQ(manager.nextState(std::chrono::seconds(10)), "READY=1\nSTATUS=serving");
    EXPECT_TRUE(node.process().waitForOut("Reloaded " + node.configPath()));

    node.process().signal(SIGTERM);
    EXPECT_EQ(manager.nextState(std::chrono::seconds(10)), "STOPPING=1");
    EXPECT_EQ(node.stop(), 0);
    EXPECT_TRUE(node.process().waitForOut("Done"));
}

// A reload takes new bounds, a statistics interval and an inbox interval at
// once; a restart-only setting is named and kept; a file with a bad value
// changes nothing.
TEST(Reload, TakesWhatCanChangeNamesTheRestAndRefusesABadFile) {
    DaemonOptions options;
    options.node_name = "node";
    options.extra_config = "kelno.store.max_messages=10\n";
    DaemonProcess node(options);
    LocalClient client(node);
    for (int i = 0; i < 5; ++i) {
        WireMessage message;
        message.routes = {"far"};
        ASSERT_EQ(client.request(message.frames()), ack_frames(message.id));
    }

    set_line(node, "kelno.store.max_messages", "2");
    set_line(node, "kelno.stats.interval", "1");
    set_line(node, "kelno.inbox_interval", "3");
    set_line(node, "kelno.node_name", "other");
    node.process().signal(SIGHUP);
    ASSERT_TRUE(node.process().waitForOut("Reloaded " + node.configPath()))
        << node.process().err();
    const std::string out = node.process().out();
    EXPECT_NE(out.find("Inbox interval set to: 3 seconds."), std::string::npos) << out;
    EXPECT_NE(out.find("Statistics every 1 seconds on kelno.stats."), std::string::npos) << out;
    // Standard error is a pipe of its own: its lines may come in after "Reloaded".
    EXPECT_TRUE(node.process().waitForErr(
        "store: 3 messages dropped to fit the reloaded bounds (at most 2 messages)"))
        << node.process().err();
    EXPECT_TRUE(node.process().waitForErr("reload: kelno.node_name changed (to other); it takes "
                                          "effect at a restart, the node keeps node\n"))
        << node.process().err();
    std::string err = node.process().err();
    EXPECT_EQ(err.find("kelno.channeler.port"), std::string::npos) << err;

    StatsReader stats(node);
    const auto document = stats.next();
    ASSERT_TRUE(document);
    EXPECT_EQ((*document)["node"], "node");
    EXPECT_EQ((*document)["messages_stored"], 2);
    EXPECT_EQ((*document)["drops"]["store_bound"], 3);

    // The new bound holds for what comes next.
    WireMessage third;
    third.routes = {"far"};
    ASSERT_EQ(client.request(third.frames()), ack_frames(third.id));

    set_line(node, "kelno.store.max_messages", "none");
    set_line(node, "kelno.stats.interval", "0");
    node.process().signal(SIGHUP);
    ASSERT_TRUE(node.process().waitForErr("reload: " + node.configPath() + " refused"));
    err = node.process().err();
    EXPECT_NE(err.find("kelno.store.max_messages must be a whole number of messages, at least 1 "
                       "(read \"none\")"),
              std::string::npos)
        << err;
    // Still bounded at 2 and still publishing every second.
    const auto after = stats.until([&](const nlohmann::json& d) {
        return d["messages_stored"] == 2 && d["drops"]["store_bound"] == 4;
    });
    EXPECT_EQ(after["messages_stored"], 2) << after.dump();
    EXPECT_EQ(after["drops"]["store_bound"], 4) << after.dump();
    expect_orderly_stop(node);
}

}  // namespace
}  // namespace kelno_test
