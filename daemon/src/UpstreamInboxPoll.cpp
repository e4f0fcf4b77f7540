/*
 * Keeps, per inbox name, when its next poll is due and when a node below last polled it, plus
 * earliest_poll, the smallest due time, so that sendWhenDue returns at once until some poll is
 * due. dueNow, broughtMessage and polledFromBelow pull due times forward, and setInterval shifts
 * them. On reliable nodes, names from below are pruned by age before each sending pass and by
 * count when a new one comes.
 */
#include "UpstreamInboxPoll.hpp"

#include <algorithm>

#include <kelnom/Inbox.hpp>

namespace kelnod {

using kelnom::internal_objects::Inbox;
using kelnom::internal_objects::InboxType;

UpstreamInboxPoll::UpstreamInboxPoll(std::string node_name, std::chrono::seconds interval,
                                     NodeSockets& sockets, bool reliable)
    : node_name(std::move(node_name)), interval(interval), sockets(sockets), reliable(reliable) {
    // Own name is due at once, and pruning always skips it, so its last_polled_from_below is never
    // compared.
    names[this->node_name] = Name{Clock::now(), Clock::time_point::max()};
}

void UpstreamInboxPoll::sendWhenDue() {
    // Returning before earliest_poll is recomputed leaves every due poll due, so it goes out on
    // the first wake-up with the link up.
    if (!sockets.upstream || !sockets.upstream->connected()) return;
    const auto now = Clock::now();
    if (now < earliest_poll) return;
    if (reliable) forgetStaleNames(now);
    earliest_poll = Clock::time_point::max();
    for (auto& [name, state] : names) {
        if (now >= state.next_poll) {
            // Example: interval 30 s, sent at t=100, next due at 130.
            state.next_poll = now + interval;
            // An unreachable upstream is retried at the next interval.
            sockets.up(Inbox(name, InboxType::Node), Cargo::inbox_poll);
        }
        earliest_poll = std::min(earliest_poll, state.next_poll);
    }
}

void UpstreamInboxPoll::setInterval(std::chrono::seconds seconds) {
    const Clock::duration old_interval = interval;
    interval = seconds;
    earliest_poll = Clock::time_point::max();
    for (auto& entry : names) {
        Clock::time_point& next = entry.second.next_poll;
        // Keeps the last send time and swaps the interval: due at 130 after a send at 100 with 30
        // s becomes 160 with 60 s. min, from broughtMessage, is left so that poll stays due at
        // once.
        if (next != Clock::time_point::min()) next = next - old_interval + interval;
        earliest_poll = std::min(earliest_poll, next);
    }
}

void UpstreamInboxPoll::dueNow() {
    const auto now = Clock::now();
    for (auto& entry : names) entry.second.next_poll = now;
    earliest_poll = now;
}

void UpstreamInboxPoll::polledFromBelow(const std::string& name) {
    if (!reliable || name == node_name) return;
    const auto now = Clock::now();
    auto known = names.find(name);
    if (known != names.end()) {
        known->second.last_polled_from_below = now;
        return;
    }
    // The map holds the own name too, so eviction starts at 1025 entries and leaves at most 1024
    // names from below.
    if (names.size() > _most_names) {
        auto least_recent = names.end();
        for (auto entry = names.begin(); entry != names.end(); ++entry) {
            if (entry->first == node_name) continue;
            if (least_recent == names.end() || entry->second.last_polled_from_below <
                                                   least_recent->second.last_polled_from_below) {
                least_recent = entry;
            }
        }
        names.erase(least_recent);
    }
    names[name] = Name{now, now};
    earliest_poll = now;
}

void UpstreamInboxPoll::broughtMessage(const std::string& name) {
    if (!reliable) return;
    auto known = names.find(name);
    if (known == names.end()) return;
    // min is below any now, so the next sendWhenDue sends this poll whatever the interval.
    known->second.next_poll = Clock::time_point::min();
    earliest_poll = Clock::time_point::min();
}

void UpstreamInboxPoll::forgetStaleNames(Clock::time_point now) {
    for (auto entry = names.begin(); entry != names.end();) {
        const bool stale = entry->first != node_name &&
                           now - entry->second.last_polled_from_below > _name_kept_for;
        entry = stale ? names.erase(entry) : std::next(entry);
    }
}

}  // namespace kelnod
