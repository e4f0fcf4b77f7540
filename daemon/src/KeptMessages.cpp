/*
 * Keeps messages in a bounded memory store and mirrors each change into the store file. The memory
 * store reports through the journal callbacks kept() and removed(), which collect pending inserts
 * and deletions by sequence. commitBatch() writes those, plus every follower's changes, in one
 * transaction. A failed write drops what was pending and marks the file out of step; later commits
 * call resync(), which compares the file's sequences with memory and writes only the difference.
 */
#include "KeptMessages.hpp"

#include <utility>

#include <kelnou/Exception.hpp>

namespace kelnod {

namespace {

// Joins the set bounds with commas; with both limits zero and no expiry the text is empty, which
// startupLine() takes as no bounds set.
std::string bounds_text(const StoreLimits& limits) {
    std::string text;
    auto add = [&](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
    if (limits.max_messages != 0)
        add("at most " + std::to_string(limits.max_messages) + " messages");
    if (limits.max_bytes != 0)
        add("at most " + std::to_string(limits.max_bytes) + " payload bytes");
    if (limits.expire) add("expired messages removed");
    return text;
}

// The sum of every drop counter; at start it becomes load_drops.
std::uint64_t total(const StoreDrops& drops) {
    return drops.over_max_messages + drops.over_max_bytes + drops.too_large + drops.expired;
}

}  // namespace

KeptMessages::KeptMessages(const StoreSettings& settings, Output status, Output errors, Clock clock)
    : settings(settings),
      status(std::move(status)),
      errors(std::move(errors)),
      clock(std::move(clock)),
      memory(settings.limits) {
    // Without a path the file stays null and no journal is set, so the memory store works alone
    // and nothing is written.
    if (settings.path.empty()) return;
    DurableStore::Opened opened = DurableStore::open(settings.path, settings.chain_tables);
    for (const auto& problem : opened.problems) this->errors(problem);
    file = std::move(opened.store);
    // The open's problems are already reported; without a store, file_in_step stays false and
    // memory goes on alone.
    if (!file) return;
    loaded_chain = std::move(opened.chain);

    // The journal is attached before the rows are restored, so removals that bounds or expiry
    // cause while loading are collected and leave the file with the commitBatch() below.
    file_in_step = true;
    memory.setJournal(this);
    // What the bounds or expiry take away now leaves the file with the first commit.
    const WallTime now = this->clock();
    for (const auto& row : opened.rows) {
        // Counts only the rows the memory store kept: 10 rows of which 3 have expired give loaded
        // 7.
        if (memory.restore(row.message, row.sequence, row.arrival, now).kept) ++loaded;
    }
    load_drops = total(memory.drops());
    commitBatch();
}

KeptMessages::~KeptMessages() {
    // Followers may be gone already: the serving loop commits their last
    // changes itself while they live.
    followers.clear();
    // A stop between a keep and the end of its batch: memory has it, so should the file.
    try {
        // Any exception is swallowed here because a destructor must not throw.
        if (batch_open) commitBatch();
    } catch (...) {
    }
    memory.setJournal(nullptr);
}

void KeptMessages::keep(const std::shared_ptr<kelnom::Message>& message) {
    // The keep's outcome goes to noteKeep() for the bound messages; afterChange() then commits at
    // once if no batch is open.
    noteKeep(memory.keep(message, clock()), *message);
    afterChange();
}

bool KeptMessages::removeAcknowledged(const std::string& message_id) {
    if (!memory.removeAcknowledged(message_id)) return false;
    afterChange();
    return true;
}

std::shared_ptr<kelnom::Message> KeptMessages::firstFor(const std::string& route_name) {
    return memory.firstFor(route_name, clock());
}

bool KeptMessages::hasEntryFor(const std::string& route_name) const {
    return memory.hasEntryFor(route_name);
}

std::uint64_t KeptMessages::expireDue() {
    const WallTime now = clock();
    const std::uint64_t removed = memory.expireDue(now);
    if (removed != 0) afterChange();
    expiries_unreported += removed;
    if (expiries_unreported != 0) {
        // Due when nothing was reported yet, the clock went back, or the interval has passed: last
        // report at 100 s and now at 130 s with a 60 s interval is not due, and the count carries
        // over.
        const bool due = last_expiry_report == WallTime::min() || now < last_expiry_report ||
                         now - last_expiry_report >= _expiry_report_interval;
        if (due) {
            status("store: " + std::to_string(expiries_unreported) + " expired messages removed");
            expiries_unreported = 0;
            last_expiry_report = now;
        }
    }
    return removed;
}

void KeptMessages::beginBatch() { batch_open = true; }

bool KeptMessages::commitBatch() {
    batch_open = false;
    if (file && file_in_step) return writePending();
    // Nothing to write the followers' changes to: memory goes on alone.
    forgetFollowersWrites();
    // Out of step, at most one resync attempt per _resync_interval: after a failure at 10 s, a
    // commit at 12 s returns false and one at 15 s tries again; a clock that went back tries at
    // once.
    if (!file) return false;
    const WallTime now = clock();
    if (now >= last_resync_attempt && now - last_resync_attempt < _resync_interval) return false;
    last_resync_attempt = now;
    return resync();
}

void KeptMessages::writeNow(FileFollower& follower) {
    // With no file in step the changes are dropped, because a later resync writes the follower's
    // tables again in full.
    if (!file || !file_in_step) {
        follower.forgetPendingWrites();
        return;
    }
    try {
        // A commit that does not wait for the disk; flushing is turned back on after success or
        // failure, and on failure the follower keeps its changes for the next commit.
        file->setFlushed(false);
        file->begin();
        follower.writePending(*file);
        file->commit();
        follower.forgetPendingWrites();
    } catch (const kelnou::Exception&) {
        file->rollback();
    }
    file->setFlushed(true);
}

void KeptMessages::forgetFollowersWrites() {
    for (FileFollower* follower : followers) follower->forgetPendingWrites();
}

std::string KeptMessages::startupLine() const {
    const std::string bounds = bounds_text(settings.limits);
    if (settings.path.empty() && bounds.empty()) return "";
    std::string line;
    if (file) {
        line = "Store: " + settings.path + ", " + std::to_string(loaded) + " messages loaded";
        if (load_drops != 0) {
            line += " (" + std::to_string(load_drops) + " expired or over the bounds removed)";
        }
    } else if (!settings.path.empty()) {
        line = "Store: memory only (" + settings.path + " cannot be used)";
    } else {
        line = "Store: memory only";
    }
    if (!bounds.empty()) line += "; " + bounds;
    return line;
}

void KeptMessages::setLimits(const StoreLimits& limits) {
    settings.limits = limits;
    const std::uint64_t dropped = memory.setLimits(limits);
    if (dropped > 0) {
        errors("store: " + std::to_string(dropped) +
               " messages dropped to fit the reloaded bounds (" + bounds_text(limits) + ")");
    }
    afterChange();
}

void KeptMessages::kept(const KeptEntry& entry) {
    // Keyed by sequence, so the entry as it stands at the commit is what gets written.
    if (file_in_step) pending_kept.emplace(entry.sequence, entry);
}

void KeptMessages::removed(std::uint64_t sequence) {
    if (!file_in_step) return;
    // Removing an entry kept in the same batch only cancels its insert; otherwise its existing row
    // is queued for deletion.
    if (pending_kept.erase(sequence) == 0) pending_removed.push_back(sequence);
}

void KeptMessages::afterChange() {
    // Outside a batch, each change is committed on its own.
    if (!batch_open && file) commitBatch();
}

void KeptMessages::noteKeep(const MessageStore::KeepOutcome& outcome,
                            const kelnom::Message& message) {
    const StoreLimits& limits = settings.limits;
    // Counts the evicted entries plus the incoming message itself when it was too large to keep.
    const std::uint64_t dropped = outcome.evicted + (outcome.too_large ? 1 : 0);
    if (dropped == 0) {
        // An episode ends at the first keep that needs no drop, and that ending is reported with
        // the episode's total.
        if (outcome.kept && bound_episode) {
            errors("store keeps messages without drops again, " +
                   std::to_string(bound_episode_drops) + " messages dropped by its bounds");
            bound_episode = false;
            bound_episode_drops = 0;
        }
        return;
    }
    bound_episode_drops += dropped;
    // Only the first drop of an episode gets a line; later drops are only counted.
    if (bound_episode) return;
    bound_episode = true;
    std::string why;
    if (outcome.too_large) {
        why = "message " + message.msgId() + " not kept, its " +
              std::to_string(message.payload().size()) +
              " payload bytes are above kelno.store.max_bytes=" + std::to_string(limits.max_bytes);
    } else {
        why = "the oldest kept messages go to make room for new ones (" + bounds_text(limits) + ")";
    }
    errors("store full: " + why +
           "; further drops are counted until a message is kept without one");
}

bool KeptMessages::writePending() {
    bool followers_pending = false;
    // A disk wait is needed for new kept rows, and always without chain tables; on a chain node a
    // batch of removals skips it unless a follower asks for one.
    bool flush = !pending_kept.empty() || !settings.chain_tables;
    for (const FileFollower* follower : followers) {
        followers_pending = followers_pending || follower->hasPendingWrites();
        flush = flush || follower->pendingWritesNeedFlush();
    }
    // An empty batch opens no transaction and records no commit time.
    if (pending_kept.empty() && pending_removed.empty() && !followers_pending) return true;
    if (!flush) file->setFlushed(false);
    const auto started = std::chrono::steady_clock::now();
    try {
        kelnou::with_context("While trying to write the kept messages to " + file->path(), [&] {
            file->begin();
            for (const auto sequence : pending_removed) file->remove(sequence);
            for (const auto& [sequence, entry] : pending_kept) file->insert(entry);
            for (FileFollower* follower : followers) follower->writePending(*file);
            file->commit();
        });
    } catch (const kelnou::Exception& error) {
        // On failure every pending change is dropped, since resync() rebuilds the file from
        // memory; the resync interval starts now.
        file->rollback();
        if (!flush) file->setFlushed(true);
        commit_times.recordFailure();
        pending_kept.clear();
        pending_removed.clear();
        forgetFollowersWrites();
        file_in_step = false;
        last_resync_attempt = clock();
        errors("store " + file->path() + ": write failed (" + error.generateMessage() +
               "); messages are kept in memory only, and acknowledged, until a write succeeds "
               "again");
        return false;
    }
    if (!flush) file->setFlushed(true);
    commit_times.record(std::chrono::duration_cast<CommitTimes::Duration>(
        std::chrono::steady_clock::now() - started));
    pending_kept.clear();
    pending_removed.clear();
    forgetFollowersWrites();
    return true;
}

// Memory is the truth: rows it no longer has go, rows it has and the file
// lacks are written. A sequence names one message for good, and a row is
// written only at a commit, after the handlers are done with the message, so
// a row the file has already is the message as memory has it.
bool KeptMessages::resync() {
    // Walks both ascending lists together. With file rows {1, 3, 4} and memory {3, 5}, it deletes
    // 1, keeps 3, deletes 4 and inserts 5.
    try {
        const std::vector<std::uint64_t> in_file = file->sequences();
        std::vector<KeptEntry> in_memory;
        in_memory.reserve(memory.size());
        memory.visitInArrivalOrder([&](const KeptEntry& entry) { in_memory.push_back(entry); });

        file->begin();
        auto row = in_file.begin();
        for (const auto& entry : in_memory) {
            for (; row != in_file.end() && *row < entry.sequence; ++row) file->remove(*row);
            if (row != in_file.end() && *row == entry.sequence) {
                ++row;
            } else {
                file->insert(entry);
            }
        }
        for (; row != in_file.end(); ++row) file->remove(*row);
        // The chain tables are emptied and written again in full from each follower, as their
        // pending changes were dropped.
        if (!followers.empty()) {
            file->clearChainTables();
            for (FileFollower* follower : followers) follower->writeAll(*file);
        }
        file->commit();
    } catch (const kelnou::Exception&) {
        file->rollback();
        return false;
    }
    file_in_step = true;
    errors("store " + file->path() + ": written again, in step with memory (" +
           std::to_string(memory.size()) + " messages)");
    return true;
}

}  // namespace kelnod
