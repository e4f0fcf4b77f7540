/*
 * Reads the bridge's properties file into BridgeSettings and checks each value as it goes.
 * read_bridge_settings runs the readers in a fixed order and stops at the first that returns
 * false, so only the first problem is reported. Absent keys keep the defaults set in
 * BridgeSettings. read_number enforces whole-number ranges, and the text readers reject bytes that
 * do not belong in a NATS subject, a server URL or a socket identity.
 */
#include "BridgeSettings.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <kelnou/Exception.hpp>
#include <kelnou/Properties.hpp>

#include "Console.hpp"
#include "KeyFile.hpp"

namespace kelno_bridge {

using kelnod::report;

namespace {

// Seven days in seconds: the upper bound of duplicate_window.
constexpr long long kOneWeek = 7 * 86400LL;

// A strict base-10 parse. "12" gives 12, while "12s", "" and values outside long long give
// nothing. strtoll still accepts a leading sign and leading white space. errno is reset because
// strtoll only sets it on overflow.
std::optional<long long> whole_number(const std::string& text) {
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // The empty check is needed because strtoll parses "" as 0, with end already at the
    // terminator.
    if (text.empty() || *end != '\0' || errno == ERANGE) return std::nullopt;
    return value;
}

// A number setting within [lowest, highest]; absent keeps the default.
bool read_number(const kelnou::Properties& properties, const char* key, long long lowest,
                 long long highest, const char* unit, int& value) {
    const char* text = properties.getString(key, nullptr);
    // An absent key leaves value untouched and counts as success.
    if (text == nullptr) return true;
    const auto number = whole_number(text);
    if (!number || *number < lowest || *number > highest) {
        report(std::string(key) + " must be a whole number of " + unit + " from " +
               std::to_string(lowest) + " to " + std::to_string(highest) + " (read \"" + text +
               "\")");
        return false;
    }
    // Every caller's highest bound fits in int (the largest is kOneWeek), so the cast keeps the
    // value.
    value = static_cast<int>(*number);
    return true;
}

std::string read_text(const kelnou::Properties& properties, const char* key,
                      const std::string& default_value) {
    const char* text = properties.getString(key, nullptr);
    return text == nullptr ? default_value : std::string(text);
}

std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> items;
    std::string current;
    for (const char c : text + ",") {
        if (c == ',') {
            // Blanks around the commas are the reader's, not part of a URL.
            const auto first = current.find_first_not_of(" \t");
            const auto last = current.find_last_not_of(" \t");
            if (first != std::string::npos) items.push_back(current.substr(first, last - first + 1));
            current.clear();
        } else {
            current += c;
        }
    }
    return items;
}

bool starts_with(const std::string& text, const std::string& head) {
    // rfind starting at position 0 can only match at the start, so this is a prefix test.
    return text.rfind(head, 0) == 0;
}

// Besides the listed bytes, any space, control, DEL or non-ASCII byte makes this true. Called with
// "", it checks only those.
bool has_any_of(const std::string& text, const std::string& bytes) {
    for (const char c : text) {
        if (bytes.find(c) != std::string::npos || static_cast<unsigned char>(c) <= 0x20 ||
            static_cast<unsigned char>(c) >= 0x7f)
            return true;
    }
    return false;
}

bool read_servers(const kelnou::Properties& properties, BridgeSettings& settings) {
    const char* key = "kelno.nats.servers";
    const char* text = properties.getString(key, nullptr);
    if (text == nullptr) {
        report(std::string(key) + " is required: a comma-separated list of nats:// or tls:// URLs");
        return false;
    }
    settings.servers = split_list(text);
    if (settings.servers.empty()) {
        report(std::string(key) + " names no server (read \"" + text + "\")");
        return false;
    }
    for (const auto& url : settings.servers) {
        const bool known = starts_with(url, "nats://") || starts_with(url, "tls://");
        if (!known || url.size() <= 7 || has_any_of(url, "")) {
            report(std::string(key) + ": \"" + url +
                   "\" is not a nats://host:port or tls://host:port URL");
            return false;
        }
    }
    return true;
}

bool read_credentials(const kelnou::Properties& properties, BridgeSettings& settings) {
    settings.user = read_text(properties, "kelno.nats.user", "");
    settings.password = read_text(properties, "kelno.nats.password", "");
    settings.creds_file = read_text(properties, "kelno.nats.creds", "");
    // Exactly one of user and password being empty is refused.
    if (settings.user.empty() != settings.password.empty()) {
        report("kelno.nats.user and kelno.nats.password go together: set both or neither");
        return false;
    }
    if (!settings.user.empty() && !settings.creds_file.empty()) {
        report("kelno.nats.creds and kelno.nats.user/password exclude each other: set one");
        return false;
    }
    // Readability is checked now, with access(), so a bad path ends the bridge at start.
    if (!settings.creds_file.empty() && access(settings.creds_file.c_str(), R_OK) != 0) {
        report("kelno.nats.creds: cannot read \"" + settings.creds_file + "\"");
        return false;
    }
    return true;
}

bool read_jetstream(const kelnou::Properties& properties, BridgeSettings& settings) {
    settings.stream = read_text(properties, "kelno.jetstream.stream", settings.stream);
    // Besides the listed bytes, has_any_of also rejects white space and control bytes.
    if (settings.stream.empty() || has_any_of(settings.stream, ".*>/\\")) {
        report("kelno.jetstream.stream must be a stream name without '.', '*', '>', '/', '\\' "
               "or white space (read \"" + settings.stream + "\")");
        return false;
    }
    settings.prefix = read_text(properties, "kelno.jetstream.subject_prefix", settings.prefix);
    // For example, "acme.kelno" passes, while ".kelno", "kelno.", "a..b" and "a.*" fail. No token
    // may be empty or a wildcard.
    bool prefix_good = !settings.prefix.empty() && !has_any_of(settings.prefix, "*>") &&
                       settings.prefix.front() != '.' && settings.prefix.back() != '.' &&
                       settings.prefix.find("..") == std::string::npos;
    if (!prefix_good) {
        report("kelno.jetstream.subject_prefix must be one or more subject tokens without "
               "wildcards or white space, such as kelno or acme.kelno (read \"" +
               settings.prefix + "\")");
        return false;
    }
    // The readers are short-circuited in this order, so a bad replicas value hides any problem in
    // the later two.
    return read_number(properties, "kelno.jetstream.replicas", 1, 5, "replicas", settings.replicas) &&
           read_number(properties, "kelno.jetstream.duplicate_window", 1, kOneWeek, "seconds",
                       settings.duplicate_window) &&
           read_number(properties, "kelno.jetstream.ack_wait", 1, 86400, "seconds",
                       settings.ack_wait);
}

bool read_ports(const kelnou::Properties& properties, BridgeSettings& settings) {
    if (!read_number(properties, "kelno.channeler.port", 1, 65535, "port", settings.channeler_port))
        return false;
    settings.channeler_bind = read_text(properties, "kelno.channeler.bind", "*");
    if (settings.channeler_bind.empty() || has_any_of(settings.channeler_bind, "/")) {
        report("kelno.channeler.bind must be *, an IPv4 address or an interface name (read \"" +
               settings.channeler_bind + "\")");
        return false;
    }
    // The optional is filled only when the key is present, so an absent key leaves the broadcaster
    // off.
    if (properties.getString("kelno.broadcaster.port", nullptr) != nullptr) {
        int port = 0;
        if (!read_number(properties, "kelno.broadcaster.port", 1, 65535, "port", port)) return false;
        settings.broadcaster_port = port;
    }
    if (!read_number(properties, "kelno.stats.interval", 0, 86400, "seconds",
                     settings.stats_interval))
        return false;
    // A nonzero interval without a broadcaster port is refused, since the document would have
    // nowhere to go.
    if (settings.stats_interval > 0 && !settings.broadcaster_port) {
        report("kelno.stats.interval needs kelno.broadcaster.port: the document is published there");
        return false;
    }
    return true;
}

// The same settings as kelnod's secure port, read with its key file reader.
bool read_secure_port(const kelnou::Properties& properties, BridgeSettings& settings) {
    // Without the port key, the CURVE, key file and authorized keys settings are not read at all.
    if (properties.getString("kelno.secure.port", nullptr) == nullptr) return true;
    int port = 0;
    if (!read_number(properties, "kelno.secure.port", 1, 65535, "port", port)) return false;
    // This is set before the later checks, but any failure below returns false and the whole
    // settings are dropped.
    settings.secure_port = port;
    if (!cplt::curve_available()) {
        report("kelno.secure.port needs CURVE, which this libzmq was built without");
        return false;
    }
    const char* key_file = properties.getString("kelno.secure.key_file", nullptr);
    if (key_file == nullptr) {
        report("kelno.secure.port needs the bridge's key pair: set kelno.secure.key_file "
               "(kelnod --generate-keys FILE makes one)");
        return false;
    }
    try {
        settings.own_keys = kelnod::read_key_file(key_file);
    } catch (const kelnou::Exception& error) {
        report("kelno.secure.key_file: " + error.generateMessage());
        return false;
    }
    settings.authorized_keys_path = read_text(properties, "kelno.secure.authorized_keys", "");
    return true;
}

}  // namespace

// Returns nothing if the file cannot be loaded. A '|' in the name is refused because the bridge
// builds its socket identities as name + "|" + a suffix.
std::optional<BridgeSettings> read_bridge_settings(const std::string& path) {
    kelnou::Properties properties;
    if (!properties.load(path.c_str())) return std::nullopt;
    BridgeSettings settings;
    settings.name = read_text(properties, "kelno.bridge.name", settings.name);
    if (settings.name.empty() || settings.name.find('|') != std::string::npos) {
        report("kelno.bridge.name must be a non-empty name without '|' (read \"" + settings.name +
               "\")");
        return std::nullopt;
    }
    // Reading order is ports, secure port, servers, credentials, JetStream, and then
    // max_in_flight.
    if (!read_ports(properties, settings) || !read_secure_port(properties, settings) ||
        !read_servers(properties, settings) ||
        !read_credentials(properties, settings) || !read_jetstream(properties, settings) ||
        !read_number(properties, "kelno.bridge.max_in_flight", 1, 65536, "messages",
                     settings.max_in_flight))
        return std::nullopt;
    return settings;
}

}  // namespace kelno_bridge
