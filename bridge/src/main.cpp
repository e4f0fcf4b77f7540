// kelno_bridge: stands where an upstream node stands for the top nodes of
// chains, with a NATS JetStream stream as its store. What comes up is
// published to the stream; what is published for a node comes down to it.
#include <chrono>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <cplt/Context.hpp>
#include <cplt/Exception.hpp>
#include <cplt/InputSelector.hpp>
#include <kelnou/Exception.hpp>

#include "Bridge.hpp"
#include "BridgeEvents.hpp"
#include "BridgeSettings.hpp"
#include "Console.hpp"
#include "NatsLink.hpp"

namespace {

using kelnod::report;
using kelnod::say;

// Requests served per wake-up before the NATS side's events get a turn.
constexpr int kServedPerWakeUp = 256;

// Joins the items with commas and no comma before the first, for the start-up line.
std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) text += (text.empty() ? "" : ",") + item;
    return text;
}

void serve(const kelno_bridge::BridgeSettings& settings) {
    say("Starting kelno_bridge. Name: " + settings.name + " Port: [" +
        std::to_string(settings.channeler_port) + "] NATS: " + joined(settings.servers));
    // Declared before the link and the bridge so that it outlives both; the link's callbacks and
    // fetch thread post to it until the link is destroyed.
    kelno_bridge::BridgeEvents events;
    kelno_bridge::NatsLink link(settings, events);
    const std::string stream_line =
        link.ensureStream([] { return cplt::Context::stopSignalReceived(); });
    if (stream_line.empty()) {
        say("Done");
        return;
    }
    say(stream_line);
    kelno_bridge::Bridge bridge(settings, link, events);
    if (settings.secure_port)
        say("Secure port: [" + std::to_string(*settings.secure_port) + "] CURVE, public key " +
            settings.own_keys->public_key);
    if (settings.stats_interval > 0)
        say("Statistics every " + std::to_string(settings.stats_interval) +
            " seconds on kelno.stats.");
    say("Ready.");

    const auto serve_port = [&](kelno_bridge::Bridge::Port& port) {
        return [&bridge, &port](cplt::Socket* socket) {
            // Serves up to 256 requests per wake-up and stops early once the socket has no more
            // input, so the event descriptor and the other sockets still get turns under load.
            for (int served = 0; served < kServedPerWakeUp; ++served) {
                bridge.serveOne(port);
                if (!socket->hasInput()) break;
            }
        };
    };
    std::vector<std::pair<cplt::Socket*, cplt::InputSelector::Handler>> entries;
    entries.emplace_back(&bridge.channeler.socket, serve_port(bridge.channeler));
    if (bridge.secure) {
        entries.emplace_back(&bridge.secure->socket, serve_port(*bridge.secure));
        entries.emplace_back(&bridge.zap->socket(), [&bridge](cplt::Socket* socket) {
            for (int served = 0; served < kServedPerWakeUp; ++served) {
                bridge.zap->serveOne();
                if (!socket->hasInput()) break;
            }
        });
    }
    // The event descriptor wakes the selector whenever the NATS side posts an event, and
    // bridge.handleEvents drains it.
    cplt::InputSelector selector(std::move(entries),
                                 {{events.fd(), [&](int) { bridge.handleEvents(); }}});
    try {
        while (true) {
            // The selector runs again after each return; its wait comes from publishStatsWhenDue,
            // which is given one second.
            selector.run(bridge.publishStatsWhenDue(std::chrono::milliseconds(1000)));
        }
    } catch (const cplt::ZmqTermination&) {
    }
    say("Done");
}

}  // namespace

int main(int argc, char** argv) {
    // Exactly one argument is expected: the configuration file.
    if (argc != 2) {
        report("Usage: kelno_bridge <config file>");
        return 1;
    }
    try {
        cplt::Context::installSignalHandling();
        const auto settings = kelno_bridge::read_bridge_settings(argv[1]);
        // read_bridge_settings gives nothing for an unusable file, and the exit status is then 1.
        if (!settings) return 1;
        serve(*settings);
    } catch (const cplt::ZmqTermination&) {
        say("Done");
    } catch (const kelnou::Exception& error) {
        report(error.generateMessage());
        return 1;
    } catch (const std::exception& error) {
        report(error.what());
        return 1;
    }
    return 0;
}
