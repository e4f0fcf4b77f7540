/*
 * Keeps each message with a push route in several indexes that must stay in step: a per-route map
 * by id, places_by_id for acknowledgements, by_sequence for arrival order, and by_deadline for
 * expiry. keep and restore both go through put, which rejects payloads that are too large or
 * already expired, replaces a message with the same id on that route, evicts the oldest entries
 * until the bounds fit, then inserts the entry everywhere and tells the journal. erase is the
 * single path by which an entry leaves, and it reports the removal to the journal. setLimits
 * recomputes deadlines and trims the store after a reload.
 */
#include "MessageStore.hpp"

#include <algorithm>

namespace kelnod {

namespace {

// The first eight bytes, big-endian, zero-padded: numbers compare as the
// bytes do, and ties (equal first bytes) are settled by the whole text.
std::uint64_t leading_bytes(std::string_view text) {
    // Example: "ab" gives 0x6162000000000000. "a" and "a\0" give equal prefixes, so the text
    // comparison in IdOrder settles that tie, and the shorter id sorts first.
    std::uint64_t prefix = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        const auto byte = i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
        prefix = (prefix << 8) | byte;
    }
    return prefix;
}

// A deadline equal to now already counts as expired, matching the <= test in expireDue.
bool expired_at(const KeptEntry& entry, WallTime now) { return now >= entry.deadline; }

}  // namespace

WallTime wall_now() {
    return std::chrono::time_point_cast<WallTime::duration>(std::chrono::system_clock::now());
}

MessageStore::IdKey::IdKey(std::string id) : prefix(leading_bytes(id)), text(std::move(id)) {}

MessageStore::IdProbe::IdProbe(std::string_view id) : prefix(leading_bytes(id)), text(id) {}

// A kept message's id never changes in the daemon (it is made once by the
// sending client), so the key it is filed under stays its own id.

MessageStore::KeepOutcome MessageStore::keep(const std::shared_ptr<kelnom::Message>& message,
                                             WallTime now) {
    // put raises next_sequence past the sequence it is given, so consecutive keeps get 1, 2, 3 and
    // so on.
    return put(message, next_sequence, now, now, true);
}

MessageStore::KeepOutcome MessageStore::restore(const std::shared_ptr<kelnom::Message>& message,
                                                std::uint64_t sequence, WallTime arrival,
                                                WallTime now) {
    // false: the entry came from the file, so it is not written to it again.
    const KeepOutcome outcome = put(message, sequence, arrival, now, false);
    // What is not put back must leave the file too.
    if (!outcome.kept && journal != nullptr) journal->removed(sequence);
    return outcome;
}

// The deadline in 64-bit milliseconds, saturated: a validity from the wire may
// be anything a signed 64-bit count of seconds holds.
WallTime MessageStore::deadlineOf(const kelnom::Message& message, WallTime arrival) const {
    // Example: a validity of 30 s and an arrival at 1,000,000 ms give a deadline of 1,030,000 ms.
    // Either overflow yields WallTime::max(), which means it never expires.
    const std::int64_t seconds = message.validFor().count();
    if (!limits.expire || seconds <= 0) return WallTime::max();
    std::int64_t millis = 0;
    std::int64_t deadline = 0;
    if (__builtin_mul_overflow(seconds, std::int64_t{1000}, &millis) ||
        __builtin_add_overflow(arrival.time_since_epoch().count(), millis, &deadline)) {
        return WallTime::max();
    }
    return WallTime(WallTime::duration(deadline));
}

MessageStore::KeepOutcome MessageStore::put(const std::shared_ptr<kelnom::Message>& message,
                                            std::uint64_t sequence, WallTime arrival, WallTime now,
                                            bool tell_journal) {
    KeepOutcome outcome;
    const auto& routes = message->pushRoutes();
    // A message without routes returns before next_sequence moves, so it takes no sequence.
    if (routes.empty()) return outcome;
    // After restores, later keeps still number above every restored sequence.
    next_sequence = std::max(next_sequence, sequence + 1);

    const std::uint32_t size = message->payload().size();
    // Checked before any eviction, so nothing is evicted for a message that could never fit.
    if (limits.max_bytes != 0 && size > limits.max_bytes) {
        ++drop_counts.too_large;
        outcome.too_large = true;
        return outcome;
    }
    const WallTime deadline = deadlineOf(*message, arrival);
    if (now >= deadline) {
        ++drop_counts.expired;
        return outcome;
    }

    const std::string& message_id = message->msgId();
    // This creates the route's map if it is missing. Route entries are never removed, which keeps
    // route->first and &messages valid for each Place.
    auto route = messages_by_route.try_emplace(routes.front()).first;
    MessagesById& messages = route->second;
    // A replaced message goes as if acknowledged; the new one is a new arrival.
    if (auto same = messages.find(IdProbe(message_id)); same != messages.end()) {
        erase(Place{&route->first, &messages, same});
    }

    // >= leaves room for the new message. Example: with max_messages 3 and 3 kept, one is evicted.
    // The byte loop ends at the latest on an empty store, because size <= max_bytes here.
    while (limits.max_messages != 0 && by_sequence.size() >= limits.max_messages) {
        erase(by_sequence.begin()->second);
        ++drop_counts.over_max_messages;
        ++outcome.evicted;
    }
    while (limits.max_bytes != 0 && payload_bytes + size > limits.max_bytes) {
        erase(by_sequence.begin()->second);
        ++drop_counts.over_max_bytes;
        ++outcome.evicted;
    }

    const auto entry =
        messages.emplace(IdKey(message_id), KeptEntry{message, sequence, arrival, deadline, size})
            .first;
    const IdProbe probe(message_id);
    // lower_bound followed by a comparison is a find-or-insert with a single tree search.
    auto indexed = places_by_id.lower_bound(probe);
    if (indexed == places_by_id.end() || places_by_id.key_comp()(probe, indexed->first)) {
        indexed = places_by_id.emplace_hint(indexed, IdKey(message_id), std::vector<Place>{});
    }
    auto& places = indexed->second;
    // The places are kept sorted by route name, so front() is the first match in store order. The
    // replacement above ensures each route appears at most once per id.
    const auto after = std::upper_bound(
        places.begin(), places.end(), route->first,
        [](const std::string& name, const Place& place) { return name < *place.route_name; });
    const Place place{&route->first, &messages, entry};
    places.insert(after, place);
    by_sequence.emplace(sequence, place);
    // Messages that never expire stay out of by_deadline, so expireDue never sees them.
    if (deadline != WallTime::max()) {
        by_deadline.emplace(deadline.time_since_epoch().count(), sequence);
    }
    payload_bytes += size;

    outcome.kept = true;
    if (tell_journal && journal != nullptr) journal->kept(entry->second);
    return outcome;
}

std::uint64_t MessageStore::setLimits(const StoreLimits& new_limits) {
    limits = new_limits;
    // Rebuilt in full, since every deadline depends on the new expire flag.
    by_deadline.clear();
    for (auto& [sequence, place] : by_sequence) {
        KeptEntry& entry = place.entry->second;
        entry.deadline = deadlineOf(*entry.message, entry.arrival);
        if (entry.deadline != WallTime::max()) {
            by_deadline.emplace(entry.deadline.time_since_epoch().count(), sequence);
        }
    }
    std::uint64_t dropped = 0;
    // Strict >, because no incoming message needs room here.
    while (limits.max_messages != 0 && by_sequence.size() > limits.max_messages) {
        erase(by_sequence.begin()->second);
        ++drop_counts.over_max_messages;
        ++dropped;
    }
    while (limits.max_bytes != 0 && payload_bytes > limits.max_bytes) {
        erase(by_sequence.begin()->second);
        ++drop_counts.over_max_bytes;
        ++dropped;
    }
    return dropped;
}

// By value: the place may be the one held in by_sequence, which goes first.
void MessageStore::erase(const Place place) {
    const KeptEntry& kept = place.entry->second;
    const std::uint64_t sequence = kept.sequence;
    by_sequence.erase(sequence);
    if (kept.deadline != WallTime::max()) {
        by_deadline.erase({kept.deadline.time_since_epoch().count(), sequence});
    }
    payload_bytes -= kept.payload_bytes;

    // The probe views the node's own id text, which lives until the map erase below; that erase
    // must therefore stay last.
    const auto indexed = places_by_id.find(IdProbe(place.entry->first.text));
    auto& places = indexed->second;
    // Matched by pointer identity, since route names live in messages_by_route nodes and each
    // route holds at most one place per id.
    places.erase(std::find_if(places.begin(), places.end(), [&](const Place& other) {
        return other.route_name == place.route_name;
    }));
    if (places.empty()) places_by_id.erase(indexed);
    // The route's map stays even when this was its last message.
    place.messages->erase(place.entry);
    if (journal != nullptr) journal->removed(sequence);
}

bool MessageStore::removeAcknowledged(const std::string& message_id) {
    const auto indexed = places_by_id.find(IdProbe(message_id));
    if (indexed == places_by_id.end()) return false;
    // Copied: erasing may free the vector that holds it.
    const Place first = indexed->second.front();
    erase(first);
    return true;
}

std::shared_ptr<kelnom::Message> MessageStore::firstFor(const std::string& route_name,
                                                        WallTime now) {
    // Walks ids ascending, so expired entries at the front are rescanned on every call until
    // expireDue removes them.
    auto& messages = messages_by_route[route_name];
    for (const auto& [id, kept] : messages) {
        if (!expired_at(kept, now)) return kept.message;
    }
    return nullptr;
}

bool MessageStore::hasEntryFor(const std::string& route_name) const {
    return messages_by_route.count(route_name) != 0;
}

std::uint64_t MessageStore::expireDue(WallTime now) {
    std::uint64_t removed = 0;
    // Ordered by (deadline, sequence), so the front holds the earliest deadline. Every sequence
    // here is also in by_sequence, so at() finds it.
    while (!by_deadline.empty() && by_deadline.begin()->first <= now.time_since_epoch().count()) {
        erase(by_sequence.at(by_deadline.begin()->second));
        ++removed;
    }
    // The count is added to the expired drops, the same counter put uses when it turns away
    // already-expired arrivals.
    drop_counts.expired += removed;
    return removed;
}

void MessageStore::visitInArrivalOrder(const std::function<void(const KeptEntry&)>& visit) const {
    // by_sequence is ordered by sequence, so the visit runs in ascending sequence order, oldest
    // first.
    for (const auto& [sequence, place] : by_sequence) visit(place.entry->second);
}

}  // namespace kelnod
