/*
 * Applies a re-read configuration file to the running node. run() first reads the whole file; any
 * failure is reported and returns before anything changes. It then compares each restart-only
 * setting as text between the old and the new Settings, and reports each difference without
 * applying it. Last, it copies the values that can change while running into the shared Settings
 * and passes each on to the part that uses it: the upstream poll, the statistics publisher, the
 * store and outbox bounds, and the secure port's keys.
 */
#include "SettingsReload.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

#include <kelnou/Exception.hpp>

#include "Console.hpp"

namespace kelnod {

namespace {

std::string joined(const std::vector<std::string>& values) {
    std::string text;
    // The separator goes only between values, and an empty list becomes "(none)", so two empty
    // lists compare equal.
    for (const auto& value : values) text += (text.empty() ? "" : " ") + value;
    return text.empty() ? "(none)" : text;
}

std::string text_of(const std::optional<int>& value) {
    return value ? std::to_string(*value) : "(none)";
}

std::string text_of(const std::optional<std::string>& value) { return value ? *value : "(none)"; }

// A setting only a restart changes, read from the settings as text.
struct RestartOnly {
    const char* name;
    std::function<std::string(const Settings&)> value;
};

// Each entry renders its setting as text, so one string comparison finds a change in a setting of
// any type; the table is built once, on the first call.
const std::vector<RestartOnly>& restart_only_settings() {
    static const std::vector<RestartOnly> settings = {
        {"kelno.node_name", [](const Settings& s) { return s.node_name; }},
        {"kelno.channeler.port", [](const Settings& s) { return std::to_string(s.channeler_port); }},
        {"kelno.broadcaster.port",
         [](const Settings& s) { return std::to_string(s.broadcaster_port); }},
        {"kelno.channeler.bind", [](const Settings& s) { return s.channeler_bind; }},
        {"kelno.broadcaster.bind", [](const Settings& s) { return s.broadcaster_bind; }},
        {"kelno.forwarder.remote", [](const Settings& s) { return joined(s.forwarder_remotes); }},
        {"kelno.forwarder.server_key",
         [](const Settings& s) { return text_of(s.security.upstream_server_key); }},
        {"kelno.secure.port", [](const Settings& s) { return text_of(s.security.secure_port); }},
        {"kelno.secure.key_file",
         [](const Settings& s) {
             // The key pair is compared by its public key alone, and is "(none)" when no key file
             // was set.
             return s.security.own_keys ? "public key " + s.security.own_keys->public_key
                                        : std::string("(none)");
         }},
        {"kelno.store.path", [](const Settings& s) { return s.store.path; }},
        {"kelno.channeler.send_queue",
         [](const Settings& s) { return std::to_string(s.send_queues.channeler); }},
        {"kelno.forwarder.send_queue",
         [](const Settings& s) { return std::to_string(s.send_queues.forwarder); }},
        {"kelno.broadcaster.send_queue",
         [](const Settings& s) { return std::to_string(s.send_queues.broadcaster); }},
        {"kelno.max_message_size",
         [](const Settings& s) { return std::to_string(s.max_message_size); }},
        {"kelno.chain.reliable", [](const Settings& s) { return s.chain.reliable ? "true" : "false"; }},
        {"kelno.chain.resend_after",
         [](const Settings& s) { return std::to_string(s.chain.resend_after); }},
        {"kelno.chain.dedup_window",
         [](const Settings& s) { return std::to_string(s.chain.dedup_window); }},
    };
    return settings;
}

bool same_limits(const StoreLimits& a, const StoreLimits& b) {
    return a.max_messages == b.max_messages && a.max_bytes == b.max_bytes && a.expire == b.expire;
}

// A bound of 0 is printed as "none".
std::string bound_text(std::uint64_t bound) { return bound == 0 ? "none" : std::to_string(bound); }

}  // namespace

SettingsReload::SettingsReload(std::string path, Settings& settings, NodeParts& node,
                               StatsPublisher& statistics)
    : path(std::move(path)), settings(settings), node(node), statistics(statistics) {}

void SettingsReload::run() {
    say("Reloading " + path);
    std::optional<Settings> read;
    try {
        // Said here: read_settings would answer with the command's usage.
        if (::access(path.c_str(), R_OK) != 0) {
            // errno is read right after access fails, before any other call can change it.
            report("reload: cannot read " + path + " (" + std::strerror(errno) + ")");
        } else {
            // read_settings may throw either exception type; both are caught below and reported
            // the same way.
            read = read_settings(path);
        }
    } catch (const kelnou::Exception& error) {
        report(error.generateMessage());
    } catch (const std::exception& error) {
        report(error.what());
    }
    // An unreadable file and a thrown exception both leave `read` empty and end the reload here.
    if (!read) {
        report("reload: " + path + " refused, nothing changed; the node goes on with the "
               "settings it had");
        return;
    }
    for (const RestartOnly& setting : restart_only_settings()) {
        const std::string before = setting.value(settings);
        const std::string after = setting.value(*read);
        // An unchanged setting is passed over in silence; a changed one is only reported, and
        // `settings` keeps its value from start.
        if (before == after) continue;
        report("reload: " + std::string(setting.name) + " changed (to " + after +
               "); it takes effect at a restart, the node keeps " + before);
    }

    // What can change while running is taken over; everything else stays.
    if (read->inbox_interval != settings.inbox_interval) {
        settings.inbox_interval = read->inbox_interval;
        node.upstream_poll.setInterval(std::chrono::seconds(settings.inbox_interval));
        say("Inbox interval set to: " + std::to_string(settings.inbox_interval) + " seconds.");
    }
    // Applied only on a change, because setInterval restarts the statistics count from now; a new
    // value of 0 turns publishing off.
    if (read->stats_interval != settings.stats_interval) {
        settings.stats_interval = read->stats_interval;
        statistics.setInterval(std::chrono::seconds(settings.stats_interval));
        say(settings.stats_interval > 0 ? "Statistics every " +
                                              std::to_string(settings.stats_interval) +
                                              " seconds on kelno.stats."
                                        : std::string("Statistics off."));
    }
    if (!same_limits(read->store.limits, settings.store.limits)) {
        settings.store.limits = read->store.limits;
        const StoreLimits& limits = settings.store.limits;
        say("Store bounds: max_messages " + bound_text(limits.max_messages) + ", max_bytes " +
            bound_text(limits.max_bytes) + ", expire " + (limits.expire ? "true" : "false"));
        node.store.setLimits(limits);
        // The outbox exists only on a reliable chain; it takes the same bounds, applied from the
        // next message passed up.
        if (node.chain) node.chain->outbox.setLimits(limits);
    }
    // The path is copied on every reload, and the keys are read again even when it is unchanged,
    // so edits to the key file take effect.
    settings.security.authorized_keys_path = read->security.authorized_keys_path;
    if (node.sockets.secure) {
        node.sockets.secure->reloadKeys(settings.security.authorized_keys_path);
    }
    say("Reloaded " + path);
}

}  // namespace kelnod
