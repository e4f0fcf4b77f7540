/*
 * Keeps one node's last two statistics documents with the steady-clock times they arrived, so that
 * per-second counter rates and lateness can be derived from them. Each take shifts the latest
 * document into the previous slot, and rate compares those two slots.
 */
#include "NodeFigures.hpp"

namespace kelno_top {

void NodeFigures::take(nlohmann::json document, std::chrono::seconds document_interval,
                       Clock::time_point now) {
    // The previous document is replaced by the latest, so rate always spans the two most recent
    // arrivals and never an older pair.
    previous = std::move(latest);
    previous_at = latest_at;
    latest = std::move(document);
    latest_at = now;
    interval = document_interval;
    ++count;
}

bool NodeFigures::overdue(Clock::time_point now) const {
    if (count == 0) return false;
    // Two intervals: one late document on a busy machine is no alarm.
    const auto allowed = std::max<Clock::duration>(2 * interval, std::chrono::seconds(2));
    return now - latest_at > allowed;
}

std::optional<double> NodeFigures::silence(Clock::time_point now) const {
    if (count == 0) return std::nullopt;
    return std::chrono::duration<double>(now - latest_at).count();
}

std::optional<double> NodeFigures::rate(const char* member) const {
    if (count < 2) return std::nullopt;
    const auto now_value = latest.find(member);
    const auto before = previous.find(member);
    if (now_value == latest.end() || before == previous.end() || !now_value->is_number() ||
        !before->is_number()) {
        return std::nullopt;
    }
    const double now_count = now_value->get<double>();
    const double before_count = before->get<double>();
    // The node's own clock between the documents, when it moved; ours otherwise.
    double seconds = latest.value("uptime_seconds", 0.0) - previous.value("uptime_seconds", 0.0);
    if (seconds <= 0) seconds = std::chrono::duration<double>(latest_at - previous_at).count();
    // For example, 1000 messages before and 1600 now, 60 s of uptime apart, give 600 / 60 = 10 per
    // second.
    if (now_count < before_count || seconds <= 0) return std::nullopt;
    return (now_count - before_count) / seconds;
}

}  // namespace kelno_top
