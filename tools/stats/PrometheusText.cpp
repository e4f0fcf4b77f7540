/*
 * Turns the node's statistics document into Prometheus text. prometheus_text walks a fixed table
 * of top-level figures, then the drops object, then the upstream and store_file objects. It hands
 * each value to a Writer, which appends HELP and TYPE lines and one labelled sample. Lookups go
 * through member, which returns null for anything missing or not an object, and Writer::family
 * then writes nothing. A partial or odd document therefore yields fewer families instead of
 * failing. Families appear in the order of this code, and each number keeps its integer or
 * floating form.
 */
#include "PrometheusText.hpp"

#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

namespace kelno_tools {

namespace {

// A label value as the format writes it: backslash, quote and line break escaped.
std::string escaped(const std::string& value) {
    // For the value a"b\c this builds a\"b\\c.
    std::string text;
    for (const char c : value) {
        if (c == '\\') {
            text += "\\\\";
        } else if (c == '"') {
            text += "\\\"";
        } else if (c == '\n') {
            text += "\\n";
        } else {
            text += c;
        }
    }
    return text;
}

std::string number_text(const nlohmann::json& value) {
    // Unsigned is tested before integer because nlohmann::json also counts unsigned numbers as
    // integers, and a value above the int64 range would not fit the signed reading.
    if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
    if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
    if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
    // Floats use 17 significant digits so that the text reads back as the same double: 0.1 prints
    // as 0.10000000000000001.
    const double number = value.get<double>();
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.17g", number);
    return buffer;
}

using Labels = std::vector<std::pair<std::string, std::string>>;

// Collects the whole exposition in text; node is set once and written as the first label of every
// sample.
class Writer {
public:
    explicit Writer(std::string node) : node(std::move(node)) {}

    // One family with one sample; nothing when `value` is absent or null.
    void family(const std::string& name, const char* type, const char* help,
                const nlohmann::json* value, const Labels& labels = {}, double scale = 1) {
        // Only numbers and booleans pass; an object, array, string or null makes the family
        // vanish, its header included.
        if (value == nullptr || !value->is_primitive() || value->is_null() || value->is_string()) {
            return;
        }
        header(name, type, help);
        sample(name, *value, labels, scale);
    }

    void header(const std::string& name, const char* type, const char* help) {
        text += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }

    void sample(const std::string& name, const nlohmann::json& value, const Labels& labels,
                double scale = 1) {
        // With node "top", labels {{"reason","full"}} and value 3, this appends
        // kelno_drops_total{node="top",reason="full"} 3.
        text += name + "{node=\"" + escaped(node) + "\"";
        for (const auto& [label, label_value] : labels) {
            text += "," + label + "=\"" + escaped(label_value) + "\"";
        }
        text += "} ";
        // A scale other than 1 reads the value as a double first, so a commit_ms_p50 of 12.5 with
        // scale 0.001 becomes 0.0125 seconds.
        text += scale == 1 ? number_text(value) : number_text(value.get<double>() * scale);
        text += "\n";
    }

    std::string text;

private:
    std::string node;
};

// Null for a non-object or an absent name, so callers can look up members of any value without
// checking its type first.
const nlohmann::json* member(const nlohmann::json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

struct Figure {
    const char* member;
    const char* name;
    const char* type;
    const char* help;
};

// Each row maps a top-level document member to the family name, type and help written for it; the
// output follows the order of the rows.
constexpr Figure kTopFigures[] = {
    {"uptime_seconds", "kelno_uptime_seconds", "gauge", "Seconds since the node started."},
    {"messages_received", "kelno_messages_received_total", "counter",
     "Messages taken in on the channeler, from local clients and downstream nodes."},
    {"messages_from_upstream", "kelno_messages_from_upstream_total", "counter",
     "Messages that came down from the upstream node, every copy counted."},
    {"messages_forwarded", "kelno_messages_forwarded_total", "counter",
     "Messages passed up to the upstream node."},
    {"messages_published", "kelno_messages_published_total", "counter",
     "Messages published to local subscribers."},
    {"messages_stored", "kelno_messages_stored", "gauge", "Messages kept for inbox polls."},
    {"bytes_stored", "kelno_bytes_stored", "gauge", "Payload bytes of the kept messages."},
    {"acknowledgements_received", "kelno_acknowledgements_received_total", "counter",
     "Acknowledgements received on the channeler."},
    {"inbox_polls_received", "kelno_inbox_polls_received_total", "counter",
     "Inbox polls received on the channeler."},
    {"inbox_polls_answered", "kelno_inbox_polls_answered_total", "counter",
     "Inbox polls answered with a kept message."},
    {"peers", "kelno_peers", "gauge", "Downstream nodes known (those that polled this node)."},
};

}  // namespace

std::string prometheus_text(const nlohmann::json& document) {
    const nlohmann::json* node = member(document, "node");
    // A missing or non-string node member gives an empty node label rather than no label.
    Writer out(node != nullptr && node->is_string() ? node->get<std::string>() : "");
    for (const Figure& figure : kTopFigures) {
        out.family(figure.name, figure.type, figure.help, member(document, figure.member));
    }

    if (const nlohmann::json* drops = member(document, "drops"); drops && drops->is_object()) {
        // The header is written whenever drops is an object, even one that holds no numeric count;
        // non-numeric counts are skipped one by one.
        out.header("kelno_drops_total", "counter",
                   "What the node gave up, by reason (the statistics document's drops).");
        for (const auto& [reason, count] : drops->items()) {
            if (count.is_number()) out.sample("kelno_drops_total", count, {{"reason", reason}});
        }
    }

    if (const nlohmann::json* upstream = member(document, "upstream");
        upstream && upstream->is_object()) {
        const nlohmann::json* remote = member(*upstream, "remote");
        // One remote label is shared by the three upstream families, and it is empty when remote
        // is missing or not a string.
        const Labels labels = {
            {"remote", remote != nullptr && remote->is_string() ? remote->get<std::string>() : ""}};
        out.family("kelno_upstream_connected", "gauge",
                   "1 while the link to the upstream node is up.", member(*upstream, "connected"),
                   labels);
        out.family("kelno_upstream_last_answer_age_seconds", "gauge",
                   "Seconds since anything last arrived from the upstream node.",
                   member(*upstream, "last_answer_age_seconds"), labels);
        out.family("kelno_upstream_unacknowledged", "gauge",
                   "Messages passed up that the upstream node has not acknowledged.",
                   member(*upstream, "unacknowledged"), labels);
    }

    if (const nlohmann::json* file = member(document, "store_file"); file && file->is_object()) {
        const nlohmann::json* path = member(*file, "path");
        const Labels labels = {
            {"path", path != nullptr && path->is_string() ? path->get<std::string>() : ""}};
        out.family("kelno_store_file_commits_total", "counter",
                   "Store file commits that wrote something.", member(*file, "commits"), labels);
        out.family("kelno_store_file_commit_failures_total", "counter",
                   "Store file commits that failed and were rolled back.",
                   member(*file, "commit_failures"), labels);
        // The document gives milliseconds; the 0.001 scale turns them into the seconds the family
        // names promise.
        out.family("kelno_store_file_commit_p50_seconds", "gauge",
                   "Median time of the last 1024 store file commits.",
                   member(*file, "commit_ms_p50"), labels, 0.001);
        out.family("kelno_store_file_commit_max_seconds", "gauge",
                   "Longest store file commit since the node started.",
                   member(*file, "commit_ms_max"), labels, 0.001);
    }
    return out.text;
}

}  // namespace kelno_tools
