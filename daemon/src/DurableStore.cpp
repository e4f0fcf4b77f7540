/*
 * Keeps a node's messages in an SQLite file so they outlive a restart: kept_message holds kept
 * entries with their arrival time, and a version 2 file adds outbox, unpublished and accepted_id
 * for the chain's state. open runs DurableStoreOpening::attempt, which checks the path, locks the
 * file exclusively, switches it to WAL with full sync, creates or validates the schema, prepares
 * persistent statements and loads every row, deleting rows that do not decode. A damaged file is
 * renamed aside with its side files and a fresh one is tried; when that also fails, the caller
 * gets only problems and no store. Later writes use the prepared statements between begin and
 * commit, and failures throw kelnou::GeneralException.
 */
#include "DurableStore.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string_view>
#include <utility>

#include <kelnou/Exception.hpp>

#include "StoredMessageCodec.hpp"

namespace kelnod {

namespace {

// Stamped into every new file; a file with a schema version but another application id is refused
// as not a Kelno store.
constexpr int kelno_application_id = 0x4B454C4E;  // "KELN"

// A WAL left at its largest after a burst is cut back to this at a checkpoint.
constexpr const char* wal_size_limit = "4194304";

// A zero-length blob can come back as a null pointer, so both cases give an empty view; the view
// points into the statement and lasts only until its next step or reset.
std::string_view column_bytes(sqlite3_stmt* statement, int column) {
    const void* bytes = sqlite3_column_blob(statement, column);
    const int size = sqlite3_column_bytes(statement, column);
    if (bytes == nullptr || size <= 0) return {};
    return {static_cast<const char*>(bytes), static_cast<std::size_t>(size)};
}

// Null when the row's columns from `first` on do not make a message again.
std::shared_ptr<kelnom::Message> decode_row(sqlite3_stmt* row, int first, bool needs_route) {
    // The four columns are headers, push routes, payload type and payload, in that order; kept
    // rows pass needs_route true, chain tables false.
    return decode_stored_message(column_bytes(row, first), column_bytes(row, first + 1),
                                 column_bytes(row, first + 2), column_bytes(row, first + 3),
                                 needs_route);
}

// SQLITE_STATIC binds without copying, so the bytes must live until run() steps the statement;
// callers pass the message's payload or an id, which outlive that call.
void bind_bytes(sqlite3_stmt* statement, int index, std::string_view bytes) {
    // An empty blob, not NULL: the columns are NOT NULL.
    sqlite3_bind_blob(statement, index, bytes.empty() ? "" : bytes.data(),
                      static_cast<int>(bytes.size()), SQLITE_STATIC);
}

// Binds the message's four columns from `first` on. The encoded columns are
// copied into the statement: they go out of scope before it runs.
void bind_message(sqlite3_stmt* statement, int first, const kelnom::Message& message) {
    const StoredMessage stored = encode_stored_message(message);
    const auto& payload = message.payload();
    for (const auto& [index, bytes] :
         {std::pair<int, const std::string*>{first, &stored.headers},
          std::pair<int, const std::string*>{first + 1, &stored.push_routes}}) {
        sqlite3_bind_blob(statement, index, bytes->empty() ? "" : bytes->data(),
                          static_cast<int>(bytes->size()), SQLITE_TRANSIENT);
    }
    // The payload's type and buffer belong to the caller's message, which outlives the step, so
    // these bind without a copy.
    bind_bytes(statement, first + 2, payload.type());
    bind_bytes(statement, first + 3, std::string_view(payload.getBuffer(), payload.size()));
}

[[noreturn]] void fail(sqlite3* database, const std::string& doing) {
    throw kelnou::GeneralException(doing + ": " + sqlite3_errmsg(database));
}

// Runs a statement that returns no rows, and makes it ready again.
void run(sqlite3* database, sqlite3_stmt* statement, const char* doing) {
    const int result = sqlite3_step(statement);
    // Reset and cleared before the result is checked, so the statement can be reused even after a
    // failure and keeps no pointer to the caller's bytes.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    // A returned row counts as success; only an error throws, with SQLite's message after `doing`.
    if (result != SQLITE_DONE && result != SQLITE_ROW) fail(database, doing);
}

// "20261210T142501Z" from 64-bit milliseconds (no time_t: 32 bits on ARM).
std::string utc_stamp(WallTime when) {
    const std::int64_t millis = when.time_since_epoch().count();
    // Floor division by hand: -1 ms gives days 0 and rest -1, corrected below to days -1 and rest
    // 86399999, the last millisecond of the day before the epoch.
    std::int64_t days = millis / 86400000;
    std::int64_t rest = millis % 86400000;
    if (rest < 0) {
        rest += 86400000;
        --days;
    }
    // Civil date from a day count (H. Hinnant's days_from_civil, inverted).
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // Year within the era (0 to 399), after removing the leap days counted by the 4, 100 and
    // 400-year terms. For days 0: z 719468, era 4, doe 135080, yoe 369.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month counted from March, 0 to 11; 153 is the day count of five such months. For days 0: doy
    // 306, mp 10, so day 1 of month 1.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the civil year after the March-based one, hence the +1.
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    const std::int64_t seconds = rest / 1000;
    char text[128];
    std::snprintf(text, sizeof(text), "%04lld%02lld%02lldT%02lld%02lld%02lldZ",
                  static_cast<long long>(year), static_cast<long long>(month),
                  static_cast<long long>(day), static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    return text;
}

bool exists(const std::string& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

const char* const side_files[] = {"-wal", "-shm", "-journal"};

// Renames the file and its side files to a free "<path>.bad-<time>[-n]".
// The side files must not stay: SQLite would take an old WAL for the new file's.
bool move_aside(const std::string& path, std::string& moved_to, std::string& error) {
    // The stamp is in UTC, to the second.
    const std::string base = path + ".bad-" + utc_stamp(wall_now());
    moved_to = base;
    // A clash on the name or its WAL tries "-2", "-3" and so on, so no earlier bad copy is
    // overwritten.
    for (int n = 2; exists(moved_to) || exists(moved_to + "-wal"); ++n) {
        moved_to = base + "-" + std::to_string(n);
    }
    // The main file moves first; if that fails nothing has moved and the caller reports the error.
    if (std::rename(path.c_str(), moved_to.c_str()) != 0) {
        error = std::strerror(errno);
        return false;
    }
    for (const char* side : side_files) {
        const std::string from = path + side;
        if (!exists(from)) continue;
        // A side file that cannot be renamed is deleted instead; only when both fail does the move
        // fail, with the main file already moved.
        if (std::rename(from.c_str(), (moved_to + side).c_str()) != 0 &&
            std::remove(from.c_str()) != 0) {
            error = from + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

}  // namespace

// Opening, one attempt at a time: each ends usable, damaged (to be moved
// aside) or unavailable (left alone).
struct DurableStoreOpening {
    // Usable opened, Damaged means move the file aside and retry, Unavailable means leave the file
    // alone and keep messages in memory.
    enum class Verdict { Usable, Damaged, Unavailable };

    struct Refusal {
        Verdict verdict;
        std::string reason;
    };

    struct Attempt {
        std::unique_ptr<DurableStore> store;
        std::vector<DurableStore::Row> rows;
        DurableStore::ChainRows chain;
        std::uint64_t unreadable = 0;
        Verdict verdict = Verdict::Usable;
        std::string reason;
    };

    static Attempt attempt(const std::string& path, bool chain_tables) {
        Attempt result;
        struct stat status;
        bool existed = false;
        // The path is inspected before SQLite touches it: something there that is not a regular
        // file is Damaged, and any stat error but "does not exist" is Unavailable.
        if (::stat(path.c_str(), &status) == 0) {
            existed = true;
            if (!S_ISREG(status.st_mode)) {
                result.verdict = Verdict::Damaged;
                result.reason =
                    S_ISDIR(status.st_mode) ? "a directory, not a file" : "not a regular file";
                return result;
            }
        } else if (errno != ENOENT) {
            result.verdict = Verdict::Unavailable;
            result.reason = std::strerror(errno);
            return result;
        }

        sqlite3* database = nullptr;
        const int opened = sqlite3_open_v2(
            path.c_str(), &database,
            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (opened != SQLITE_OK) {
            result.reason = database != nullptr ? sqlite3_errmsg(database) : sqlite3_errstr(opened);
            sqlite3_close(database);
            // A file that was not there before is never called Damaged, so move_aside never runs
            // on something the daemon only failed to create.
            result.verdict = existed ? Verdict::Damaged : Verdict::Unavailable;
            return result;
        }
        // The store owns the handle from here; a refusal below resets it, and the destructor
        // closes the connection.
        result.store.reset(new DurableStore(path, database));
        try {
            const bool has_chain_tables = prepare(*result.store, existed, chain_tables);
            load(*result.store, result);
            // load runs before load_chain: load assigns the unreadable count and load_chain adds
            // to it.
            if (has_chain_tables) load_chain(*result.store, result);
        } catch (const Refusal& refusal) {
            // Everything partly loaded is dropped, so a refused attempt returns no rows and no
            // store.
            result.store.reset();
            result.rows.clear();
            result.chain = {};
            result.verdict = refusal.verdict;
            result.reason = refusal.reason;
        }
        return result;
    }

    // A failed SQLite step during opening. Locked means another process has
    // the file: never moved aside. Anything else damns a file that was there
    // before; a new one the daemon just failed to make is left alone.
    static Refusal refusal_for(sqlite3* database, bool existed) {
        const int code = sqlite3_errcode(database);
        // Both codes mean another connection holds a lock, most likely the exclusive lock of
        // another kelnod on this file.
        if (code == SQLITE_BUSY || code == SQLITE_LOCKED) {
            return Refusal{Verdict::Unavailable, "in use by another process"};
        }
        return Refusal{existed ? Verdict::Damaged : Verdict::Unavailable, sqlite3_errmsg(database)};
    }

    [[noreturn]] static void refuse(sqlite3* database, bool existed) {
        throw refusal_for(database, existed);
    }

    static void exec(sqlite3* database, const char* sql, bool existed) {
        if (sqlite3_exec(database, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
            refuse(database, existed);
        }
    }

    // The first column of the first row of `sql` as text.
    static std::string single(sqlite3* database, const char* sql, bool existed) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(database, sql, -1, &statement, nullptr) != SQLITE_OK) {
            refuse(database, existed);
        }
        const int result = sqlite3_step(statement);
        std::string text;
        if (result == SQLITE_ROW) {
            const auto* value = sqlite3_column_text(statement, 0);
            if (value != nullptr) text = reinterpret_cast<const char*>(value);
        }
        if (result != SQLITE_ROW && result != SQLITE_DONE) {
            // Taken before finalising, which may reset the connection's error.
            Refusal refusal = refusal_for(database, existed);
            sqlite3_finalize(statement);
            throw refusal;
        }
        sqlite3_finalize(statement);
        return text;
    }

    // Runs `sql`, a whole transaction; rolled back when it fails.
    static void exec_transaction(sqlite3* database, const std::string& sql, bool existed) {
        if (sqlite3_exec(database, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            // The refusal is built first because the rollback would replace the connection's
            // error; the rollback ends a transaction the failed script's BEGIN may have left open.
            Refusal refusal = refusal_for(database, existed);
            sqlite3_exec(database, "ROLLBACK", nullptr, nullptr, nullptr);
            throw refusal;
        }
    }

    // Creates the chain's tables (a version 2 file) in one transaction.
    static void add_chain_tables(sqlite3* database, bool existed) {
        // The same message columns as kept_message, without arrival_ms.
        const std::string columns =
            "(seq INTEGER PRIMARY KEY, headers BLOB NOT NULL, push_routes BLOB NOT NULL,"
            " payload_type BLOB NOT NULL, payload BLOB NOT NULL);";
        const std::string sql =
            "BEGIN;"
            "CREATE TABLE IF NOT EXISTS outbox" +
            columns + "CREATE TABLE IF NOT EXISTS unpublished" + columns +
            "CREATE TABLE IF NOT EXISTS accepted_id(seq INTEGER PRIMARY KEY, id BLOB NOT NULL);"
            "PRAGMA user_version=2;COMMIT;";
        exec_transaction(database, sql, existed);
    }

    // True when the file has the chain's tables, as `chain_tables` asks or
    // as an earlier run with them left it.
    static bool prepare(DurableStore& store, bool existed, bool chain_tables) {
        sqlite3* database = store.database;
        if (sqlite3_db_readonly(database, "main") == 1) {
            // A read-only file could still be opened, but nothing could be kept in it.
            throw Refusal{existed ? Verdict::Damaged : Verdict::Unavailable, "cannot be written"};
        }
        // Held from the first read to the close: no other process shares it.
        exec(database, "PRAGMA locking_mode=EXCLUSIVE", existed);
        // This is the first read, so the exclusive lock is taken here, and another holder shows up
        // as BUSY, which makes the attempt Unavailable.
        const std::string check = single(database, "PRAGMA quick_check", existed);
        if (check != "ok") {
            // One line, cut short: the check lists every damaged page.
            std::string line = check.substr(0, 200);
            std::replace(line.begin(), line.end(), '\n', ' ');
            throw Refusal{Verdict::Damaged, "integrity check: " + line};
        }
        if (single(database, "PRAGMA journal_mode=WAL", existed) != "wal") {
            throw Refusal{existed ? Verdict::Damaged : Verdict::Unavailable,
                          "cannot use a write-ahead log"};
        }
        exec(database,
             (std::string("PRAGMA synchronous=FULL; PRAGMA cell_size_check=ON; "
                          "PRAGMA journal_size_limit=") +
              wal_size_limit)
                 .c_str(),
             existed);

        // strtoll turns an empty answer into 0.
        const long long application =
            std::strtoll(single(database, "PRAGMA application_id", existed).c_str(), nullptr, 10);
        const long long version =
            std::strtoll(single(database, "PRAGMA user_version", existed).c_str(), nullptr, 10);
        if (version == 0) {
            const std::string tables =
                single(database, "SELECT count(*) FROM sqlite_master", existed);
            // An untouched SQLite file has application id 0 and no tables; anything else at
            // version 0 is some other program's database. A new file passes and gets the version 1
            // schema in one transaction.
            if (application != 0 || tables != "0") {
                throw Refusal{Verdict::Damaged, "not a Kelno store"};
            }
            const std::string schema =
                "BEGIN;"
                "CREATE TABLE kept_message(seq INTEGER PRIMARY KEY, arrival_ms INTEGER NOT NULL,"
                " headers BLOB NOT NULL, push_routes BLOB NOT NULL,"
                " payload_type BLOB NOT NULL, payload BLOB NOT NULL);"
                "PRAGMA application_id=" +
                std::to_string(kelno_application_id) +
                ";"
                "PRAGMA user_version=1;COMMIT;";
            exec_transaction(database, schema, existed);
        } else if (application != kelno_application_id) {
            throw Refusal{Verdict::Damaged, "not a Kelno store"};
        } else if (version > DurableStore::_schema_version) {
            throw Refusal{Verdict::Damaged, "schema version " + std::to_string(version) +
                                                ", newer than this kelnod's " +
                                                std::to_string(DurableStore::_schema_version)};
        }
        // version was read before any schema change: a new file asked for chain tables goes from 0
        // to 1 above and then to 2 here, and a version 2 file keeps its tables even when not asked
        // for them.
        const bool has_chain_tables = chain_tables || version == 2;
        if (chain_tables && version < 2) add_chain_tables(database, existed);

        // Persistent, because each statement is reused for the store's whole life.
        auto make = [&](const char* sql, sqlite3_stmt*& statement) {
            if (sqlite3_prepare_v3(database, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement,
                                   nullptr) != SQLITE_OK) {
                refuse(database, existed);
            }
        };
        make("BEGIN", store.begin_statement);
        make("COMMIT", store.commit_statement);
        make("ROLLBACK", store.rollback_statement);
        make(
            "INSERT INTO kept_message(seq, arrival_ms, headers, push_routes, payload_type, "
            "payload) VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
            store.insert_statement);
        make("DELETE FROM kept_message WHERE seq = ?1", store.remove_statement);
        make("SELECT seq FROM kept_message ORDER BY seq", store.sequences_statement);
        // Without chain tables the chain statements stay null; finalising a null statement in the
        // destructor does nothing.
        if (!has_chain_tables) return false;
        make(
            "INSERT INTO outbox(seq, headers, push_routes, payload_type, payload) "
            "VALUES(?1, ?2, ?3, ?4, ?5)",
            store.outbox_insert);
        make("DELETE FROM outbox WHERE seq = ?1", store.outbox_remove);
        make(
            "INSERT INTO unpublished(seq, headers, push_routes, payload_type, payload) "
            "VALUES(?1, ?2, ?3, ?4, ?5)",
            store.unpublished_insert);
        make("DELETE FROM unpublished WHERE seq = ?1", store.unpublished_remove);
        make("INSERT INTO accepted_id(seq, id) VALUES(?1, ?2)", store.accepted_insert);
        // Inclusive: forgetAcceptedIds(7) removes every id with seq 1 through 7.
        make("DELETE FROM accepted_id WHERE seq <= ?1", store.accepted_forget);
        return true;
    }

    // Reads a chain table of messages; rows that do not decode are deleted
    // and counted as unreadable.
    static std::vector<DurableStore::ChainMessage> load_messages(DurableStore& store,
                                                                 const std::string& table,
                                                                 Attempt& result) {
        sqlite3* database = store.database;
        sqlite3_stmt* statement = nullptr;
        // The table name is joined into the SQL; only the fixed names "outbox" and "unpublished"
        // are passed.
        const std::string select = "SELECT seq, headers, push_routes, payload_type, payload FROM " +
                                   table + " ORDER BY seq";
        if (sqlite3_prepare_v2(database, select.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            refuse(database, true);
        }
        std::vector<DurableStore::ChainMessage> messages;
        std::vector<sqlite3_int64> unreadable;
        int step = SQLITE_ROW;
        while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
            const sqlite3_int64 sequence = sqlite3_column_int64(statement, 0);
            // A sequence of zero or below is treated as unreadable like a row that does not
            // decode.
            auto message = sequence > 0 ? decode_row(statement, 1, false) : nullptr;
            if (message == nullptr) {
                unreadable.push_back(sequence);
                continue;
            }
            messages.push_back({static_cast<std::uint64_t>(sequence), std::move(message)});
        }
        sqlite3_finalize(statement);
        // A read error partway refuses the whole attempt; with existed true it counts as Damaged
        // unless the file is locked.
        if (step != SQLITE_DONE) refuse(database, true);
        // The bad rows are deleted only after the read is finished, each in its own autocommit
        // statement.
        for (const auto sequence : unreadable) {
            const std::string sql =
                "DELETE FROM " + table + " WHERE seq = " + std::to_string(sequence);
            exec(database, sql.c_str(), true);
        }
        result.unreadable += unreadable.size();
        return messages;
    }

    static void load_chain(DurableStore& store, Attempt& result) {
        result.chain.outbox = load_messages(store, "outbox", result);
        result.chain.unpublished = load_messages(store, "unpublished", result);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(store.database, "SELECT seq, id FROM accepted_id ORDER BY seq", -1,
                               &statement, nullptr) != SQLITE_OK) {
            refuse(store.database, true);
        }
        int step = SQLITE_ROW;
        while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
            // The id bytes are copied into a std::string before the next step invalidates the
            // column.
            result.chain.accepted_ids.emplace_back(
                static_cast<std::uint64_t>(sqlite3_column_int64(statement, 0)),
                std::string(column_bytes(statement, 1)));
        }
        sqlite3_finalize(statement);
        if (step != SQLITE_DONE) refuse(store.database, true);
    }

    static void load(DurableStore& store, Attempt& result) {
        sqlite3* database = store.database;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(database,
                               "SELECT seq, arrival_ms, headers, push_routes, payload_type, "
                               "payload FROM kept_message ORDER BY seq",
                               -1, &statement, nullptr) != SQLITE_OK) {
            refuse(database, true);
        }
        std::vector<std::uint64_t> unreadable;
        int step = SQLITE_ROW;
        while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
            const sqlite3_int64 sequence = sqlite3_column_int64(statement, 0);
            // Column 1 is arrival_ms, so the message's columns start at 2, and kept messages must
            // carry a route.
            auto message = sequence > 0 ? decode_row(statement, 2, true) : nullptr;
            if (message == nullptr) {
                unreadable.push_back(static_cast<std::uint64_t>(sequence));
                continue;
            }
            result.rows.push_back(
                DurableStore::Row{static_cast<std::uint64_t>(sequence),
                                  WallTime(WallTime::duration(sqlite3_column_int64(statement, 1))),
                                  std::move(message)});
        }
        sqlite3_finalize(statement);
        if (step != SQLITE_DONE) refuse(database, true);

        // Assigned, not added: this is the first count of an attempt, and load_chain adds its own
        // after.
        result.unreadable = unreadable.size();
        if (unreadable.empty()) return;
        // The bad rows go in one transaction through the store's statements; if any delete fails
        // it is rolled back and the attempt is refused.
        try {
            store.begin();
            for (const auto sequence : unreadable) store.remove(sequence);
            store.commit();
        } catch (const kelnou::Exception&) {
            store.rollback();
            refuse(database, true);
        }
    }
};

DurableStore::Opened DurableStore::open(const std::string& path, bool chain_tables) {
    Opened opened;
    auto attempt = DurableStoreOpening::attempt(path, chain_tables);
    // Only a Damaged verdict moves the file; the second attempt then finds no file and makes a new
    // one, and its verdict decides the rest.
    if (attempt.verdict == DurableStoreOpening::Verdict::Damaged) {
        std::string moved_to;
        std::string error;
        if (!move_aside(path, moved_to, error)) {
            opened.problems.push_back("store " + path + ": cannot be used (" + attempt.reason +
                                      ") nor moved aside (" + error +
                                      "); the node keeps its messages in memory only");
            return opened;
        }
        opened.problems.push_back("store " + path + ": cannot be used (" + attempt.reason +
                                  "); moved aside to " + moved_to +
                                  ", starting with an empty store");
        attempt = DurableStoreOpening::attempt(path, chain_tables);
    }
    // Unavailable, or Damaged again after the move: problems are reported and store stays null, so
    // the node keeps its messages in memory.
    if (attempt.verdict != DurableStoreOpening::Verdict::Usable) {
        opened.problems.push_back("store " + path + ": cannot be opened (" + attempt.reason +
                                  "); the node keeps its messages in memory only");
        return opened;
    }
    // A usable store may still have lost rows; the count is reported once, after they are deleted.
    if (attempt.unreadable != 0) {
        opened.problems.push_back("store " + path + ": " + std::to_string(attempt.unreadable) +
                                  " unreadable messages removed");
    }
    opened.store = std::move(attempt.store);
    opened.rows = std::move(attempt.rows);
    opened.chain = std::move(attempt.chain);
    return opened;
}

DurableStore::DurableStore(std::string path, sqlite3* database)
    : file_path(std::move(path)), database(database) {}

DurableStore::~DurableStore() {
    for (sqlite3_stmt* statement :
         {begin_statement, commit_statement, rollback_statement, insert_statement, remove_statement,
          sequences_statement, outbox_insert, outbox_remove, unpublished_insert, unpublished_remove,
          accepted_insert, accepted_forget}) {
        // Every statement is finalised before the connection is closed; close_v2 would otherwise
        // leave the connection open until the last statement ends.
        sqlite3_finalize(statement);
    }
    sqlite3_close_v2(database);
}

void DurableStore::begin() { run(database, begin_statement, "begin"); }

void DurableStore::insert(const KeptEntry& entry) {
    const kelnom::Message& message = *entry.message;
    // The entry's sequence is the row's primary key: a sequence already stored makes the insert
    // fail and throw.
    sqlite3_bind_int64(insert_statement, 1, static_cast<sqlite3_int64>(entry.sequence));
    // Arrival is stored as the WallTime count and read back by load into the same duration.
    sqlite3_bind_int64(insert_statement, 2, entry.arrival.time_since_epoch().count());
    bind_message(insert_statement, 3, message);
    run(database, insert_statement, "insert");
}

void DurableStore::remove(std::uint64_t sequence) {
    sqlite3_bind_int64(remove_statement, 1, static_cast<sqlite3_int64>(sequence));
    run(database, remove_statement, "delete");
}

void DurableStore::insertChainMessage(ChainTable table, std::uint64_t sequence,
                                      const kelnom::Message& message) {
    // Any table other than outbox selects the unpublished statements.
    sqlite3_stmt* statement = table == ChainTable::outbox ? outbox_insert : unpublished_insert;
    sqlite3_bind_int64(statement, 1, static_cast<sqlite3_int64>(sequence));
    // Chain tables have no arrival column, so the message's columns start at index 2.
    bind_message(statement, 2, message);
    run(database, statement, "insert");
}

void DurableStore::removeChainMessage(ChainTable table, std::uint64_t sequence) {
    sqlite3_stmt* statement = table == ChainTable::outbox ? outbox_remove : unpublished_remove;
    sqlite3_bind_int64(statement, 1, static_cast<sqlite3_int64>(sequence));
    run(database, statement, "delete");
}

void DurableStore::insertAcceptedId(std::uint64_t sequence, const std::string& id) {
    sqlite3_bind_int64(accepted_insert, 1, static_cast<sqlite3_int64>(sequence));
    bind_bytes(accepted_insert, 2, id);
    run(database, accepted_insert, "insert");
}

void DurableStore::forgetAcceptedIds(std::uint64_t up_to_sequence) {
    sqlite3_bind_int64(accepted_forget, 1, static_cast<sqlite3_int64>(up_to_sequence));
    run(database, accepted_forget, "delete");
}

void DurableStore::clearChainTables() {
    // Needs a store opened with chain tables; without them the tables are missing and this throws.
    if (sqlite3_exec(database,
                     "DELETE FROM outbox; DELETE FROM unpublished; DELETE FROM accepted_id",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
        fail(database, "delete");
    }
}

void DurableStore::commit() { run(database, commit_statement, "commit"); }

void DurableStore::setFlushed(bool flushed) {
    // NORMAL, never OFF: in WAL mode NORMAL skips only the commit's own sync.
    // A checkpoint still syncs the WAL before it copies pages into the file,
    // and the file before the WAL starts over. Under OFF a checkpoint inside
    // such a commit left the file waiting on unsynced pages while the WAL that
    // held them was overwritten: a power cut then lost long-acknowledged rows.
    sqlite3_exec(database, flushed ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL",
                 nullptr, nullptr, nullptr);
}

// Uses the statement directly rather than run(), so it never throws and can be called from an
// error path.
void DurableStore::rollback() noexcept {
    // Some errors (a full disk among them) end the transaction by themselves.
    if (sqlite3_get_autocommit(database) == 0) {
        sqlite3_step(rollback_statement);
        sqlite3_reset(rollback_statement);
    }
}

std::vector<std::uint64_t> DurableStore::sequences() {
    std::vector<std::uint64_t> found;
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(sequences_statement)) == SQLITE_ROW) {
        found.push_back(static_cast<std::uint64_t>(sqlite3_column_int64(sequences_statement, 0)));
    }
    // Reset before the check, so the next call starts over even after a failed read.
    sqlite3_reset(sequences_statement);
    if (step != SQLITE_DONE) fail(database, "read");
    return found;
}

std::uint64_t DurableStore::diskBytes() const {
    std::uint64_t total = 0;
    // The main file and its WAL; a missing file counts as 0 bytes, and the -shm file is not
    // counted.
    for (const std::string& file : {file_path, file_path + "-wal"}) {
        struct stat status;
        if (::stat(file.c_str(), &status) == 0) total += static_cast<std::uint64_t>(status.st_size);
    }
    return total;
}

void DurableStore::limitPages(std::uint32_t pages) {
    const std::string sql = "PRAGMA max_page_count=" + std::to_string(pages);
    sqlite3_exec(database, sql.c_str(), nullptr, nullptr, nullptr);
}

}  // namespace kelnod
