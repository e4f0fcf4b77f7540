/*
 * Turns each node's latest document and rates into one row of text cells, then pads every column
 * to its widest cell, the headings included. Cells that are missing or not numbers in the document
 * show as "-". A node with no document yet gets a "waiting" row, and an overdue one gets its
 * silence in STATE.
 */
#include "NodeTable.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kelno_top {

namespace {

// The column order here must match the cell order in row_of and the left-aligned indices in
// node_table (0, 1, 8 and the last).
const std::vector<std::string> kHeadings = {
    "NODE",  "STATE", "RECV/s", "FWD/s", "PUB/s", "ACK/s", "KEPT",  "BYTES",
    "UPSTREAM", "AGE", "UNACK", "PEERS", "P50ms", "MAXms", "DROPS"};

std::string fixed(double value, int decimals) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

std::string rate_text(const std::optional<double>& rate) {
    // Rates below 10 keep one decimal and larger ones none: 3.46 shows as "3.5", and 42.7 as "43".
    return rate ? fixed(*rate, *rate < 10 ? 1 : 0) : "-";
}

std::string count_text(const nlohmann::json& value) {
    if (!value.is_number()) return "-";
    // A fractional number is cut to a whole one by the unsigned conversion, so 2.9 seconds shows
    // as "2".
    return std::to_string(value.get<std::uint64_t>());
}

// Bytes in the largest unit that keeps them above 1.
std::string bytes_text(const nlohmann::json& value) {
    if (!value.is_number()) return "-";
    double bytes = value.get<double>();
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    // Each step divides by 1024, stopping at TiB: 500 gives "500B", 1536 gives "1.5KiB", and 3 221
    // 225 472 gives "3.0GiB".
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    return (unit == 0 ? fixed(bytes, 0) : fixed(bytes, 1)) + units[unit];
}

// The reasons with drops, "reason=count" each; "-" when nothing was dropped.
std::string drops_text(const nlohmann::json& drops) {
    std::string text;
    if (drops.is_object()) {
        for (const auto& [reason, count] : drops.items()) {
            // Zero counts and non-numbers are skipped, so an object whose counts are all zero
            // yields "-".
            if (!count.is_number() || count.get<double>() == 0) continue;
            text += (text.empty() ? "" : " ") + reason + "=" + count_text(count);
        }
    }
    return text.empty() ? "-" : text;
}

// A missing member or a non-object gives a shared null value, so lookups can be nested, as in
// at(upstream, "connected"), without checks at each level.
const nlohmann::json& at(const nlohmann::json& object, const char* name) {
    static const nlohmann::json none;
    if (!object.is_object()) return none;
    const auto found = object.find(name);
    return found == object.end() ? none : *found;
}

std::vector<std::string> row_of(const NodeFigures& node, Clock::time_point now) {
    const nlohmann::json& document = node.last();
    // Before its first document a node is known by its broadcaster alone.
    const std::string name = at(document, "node").is_string()
                                 ? at(document, "node").get<std::string>()
                                 : node.endpoint.substr(node.endpoint.find("//") + 2);
    if (node.documents() == 0) {
        std::vector<std::string> row(kHeadings.size(), "-");
        row[0] = name;
        row[1] = "waiting";
        return row;
    }
    std::string state = "ok";
    // overdue is false before the first document, and count is at least 1 here, so silence always
    // has a value to dereference.
    if (node.overdue(now)) state = "OVERDUE " + fixed(*node.silence(now), 0) + "s";

    const nlohmann::json& upstream = at(document, "upstream");
    std::string link = "-";
    std::string age = "-";
    std::string unacknowledged = "-";
    if (upstream.is_object()) {
        // Only a JSON boolean true counts as up, and a missing or non-boolean member shows as
        // DOWN.
        link = at(upstream, "connected") == true ? "up" : "DOWN";
        const nlohmann::json& seconds = at(upstream, "last_answer_age_seconds");
        if (seconds.is_number()) age = count_text(seconds) + "s";
        unacknowledged = count_text(at(upstream, "unacknowledged"));
    }
    const nlohmann::json& file = at(document, "store_file");
    // Commit times come from the store_file object, shown with one decimal, or "-" when store_file
    // or the member is absent.
    const auto milliseconds = [&](const char* member) {
        const nlohmann::json& value = at(file, member);
        return value.is_number() ? fixed(value.get<double>(), 1) : std::string("-");
    };
    return {name,
            state,
            rate_text(node.rate("messages_received")),
            rate_text(node.rate("messages_forwarded")),
            rate_text(node.rate("messages_published")),
            rate_text(node.rate("acknowledgements_received")),
            count_text(at(document, "messages_stored")),
            bytes_text(at(document, "bytes_stored")),
            link,
            age,
            unacknowledged,
            count_text(at(document, "peers")),
            milliseconds("commit_ms_p50"),
            milliseconds("commit_ms_max"),
            drops_text(at(document, "drops"))};
}

}  // namespace

std::vector<std::string> node_table(const std::vector<NodeFigures>& nodes, Clock::time_point now) {
    // The headings go in as the first row so that the width pass also covers them.
    std::vector<std::vector<std::string>> rows = {kHeadings};
    for (const auto& node : nodes) rows.push_back(row_of(node, now));
    std::vector<std::size_t> widths(kHeadings.size(), 0);
    for (const auto& row : rows) {
        for (std::size_t column = 0; column < row.size(); ++column) {
            widths[column] = std::max(widths[column], row[column].size());
        }
    }
    std::vector<std::string> lines;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t column = 0; column < row.size(); ++column) {
            const std::string& cell = row[column];
            const bool last = column + 1 == row.size();
            // Names and words to the left, numbers to the right.
            const bool left = column <= 1 || column == 8 || last;
            // Widths come from every row, so no cell is longer than its column and the subtraction
            // cannot go negative.
            const std::string padding(widths[column] - cell.size(), ' ');
            // The last column is never padded, so lines carry no trailing spaces, and every column
            // is separated by two spaces.
            line += left ? cell + (last ? "" : padding) : padding + cell;
            if (!last) line += "  ";
        }
        lines.push_back(line);
    }
    return lines;
}

}  // namespace kelno_top
