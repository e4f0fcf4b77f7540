#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kelno_top {

using Clock = std::chrono::steady_clock;

// What kelno_top knows of one node: its last two statistics documents and
// when they came, from which it tells rates per second and whether the node
// is overdue.
class NodeFigures {
public:
    explicit NodeFigures(std::string endpoint) : endpoint(std::move(endpoint)) {}

    // A document came; `interval` is its validity, which the node sets to its
    // statistics interval.
    void take(nlohmann::json document, std::chrono::seconds interval, Clock::time_point now);

    // Documents taken so far (two give rates).
    int documents() const { return count; }
    // True when the next document is more than two intervals late (or none
    // came within `patience` of `started`).
    bool overdue(Clock::time_point now) const;
    // Seconds since the last document; nothing before the first.
    std::optional<double> silence(Clock::time_point now) const;

    // Counter `member` per second between the last two documents; nothing
    // before there are two, or when the counter went back (a restart).
    std::optional<double> rate(const char* member) const;

    const std::string endpoint;  // where the node's broadcaster is
    const nlohmann::json& last() const { return latest; }

private:
    nlohmann::json latest;
    nlohmann::json previous;
    Clock::time_point latest_at;
    Clock::time_point previous_at;
    std::chrono::seconds interval{0};
    int count = 0;
};

}  // namespace kelno_top
