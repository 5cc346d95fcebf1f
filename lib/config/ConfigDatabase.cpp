/*
 * Converts a loaded configuration into table rows and such rows back into file text, and fetches
 * the rows from a database over ODBC. A read opens a DatabaseSession, which borrows the process's
 * pool or makes one for the call, then checks the layout version before it touches the rows. One
 * mutex, g_session_lock, covers sessions as well as the opening and closing of the process's pool.
 * It is not recursive, so a thread that has a session must not call tq_config_open_pool,
 * tq_config_close_pool or a second read.
 */
#include "config/ConfigDatabase.h"

#include <cctype>
#include <mutex>

#include "tqrdbapi/DBConnection.h"

// Rows take e.raw, not e.value, so "$(HOST)" is stored as written. The global row is pushed even
// when it has no entries, so the first row is the global one in any result.
std::vector<DBConfigStanza> tq_config_rows(const ConfigFileSet& set) {
    std::vector<DBConfigStanza> rows;
    DBConfigStanza global;
    for (const ConfigEntry& e : set.globals()) global.entries.emplace_back(e.key, e.raw);
    rows.push_back(std::move(global));
    for (const ConfigStanza& s : set.stanzas()) {
        DBConfigStanza r;
        r.kind = stanza_kind_name(s.kind);
        r.label = s.label;
        for (const ConfigEntry& e : s.entries) r.entries.emplace_back(e.key, e.raw);
        rows.push_back(std::move(r));
    }
    return rows;
}

std::string tq_quoted_text(const std::string& text) {
    // Built by appending: g++ 12 at -O3 warns falsely (-Wrestrict) on a
    // literal followed by a temporary string.
    std::string q(1, '"');
    q += tq_escape_text(text);
    q += '"';
    return q;
}

// A line end inside a value would split the line in two when the text is read again. Bytes from
// 0x80 up pass, because the loop variable is unsigned.
bool tq_config_value_storable(const std::string& value) {
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7f) return false;
    // The reader joins a line ending in "\" with the next one: "KEY = a\" followed by "B = 1"
    // would become KEY with the value "a B = 1", and B would be lost.
    return value.empty() || value.back() != '\\';
}

bool tq_config_keyword_valid(const std::string& key) {
    if (key.empty() || !(std::isalpha(static_cast<unsigned char>(key[0])) || key[0] == '_')) return false;
    for (unsigned char c : key)
        if (!(std::isalnum(c) || c == '_')) return false;
    return true;
}

// "$" is refused, so a label must already be expanded here; "$(HOST)" does not pass.
bool tq_config_label_valid(const std::string& label) {
    if (label.empty() || label[0] == '#') return false;
    for (unsigned char c : label)
        if (c <= 0x20 || c == 0x7f || c == ':' || c == '=' || c == '#' || c == '$') return false;
    return true;
}

// Text is gathered in a local string, so *text is unchanged on failure. A row with an empty kind
// writes no header, so its keys would fall into the stanza written before it; it has to come
// first, as tq_config_rows places it.
bool tq_config_text(const std::vector<DBConfigStanza>& rows, std::string* text, std::string* error) {
    std::string out;
    for (const DBConfigStanza& s : rows) {
        const bool global = s.kind.empty();
        if (!global) {
            StanzaKind kind;
            if (!stanza_kind_from_name(s.kind, &kind)) {
                *error = "stanza ";
                *error += tq_quoted_text(s.label);
                *error += " has an unknown type ";
                *error += tq_quoted_text(s.kind);
                return false;
            }
            if (!tq_config_label_valid(s.label)) {
                *error = "bad stanza label ";
                *error += tq_quoted_text(s.label);
                return false;
            }
            out += s.label + ": type = " + s.kind + "\n";
        }
        // The key is judged before the value, so the message about a bad value can show the key
        // without escaping it.
        for (const auto& [key, value] : s.entries) {
            if (!tq_config_keyword_valid(key)) {
                *error = "bad keyword ";
                *error += tq_quoted_text(key);
                return false;
            }
            if (!tq_config_value_storable(value)) {
                *error = key + ": the value ";
                *error += tq_quoted_text(value);
                *error += " cannot be stored";
                return false;
            }
            out += (global ? "" : "    ") + key + " = " + value + "\n";
        }
    }
    *text = std::move(out);
    return true;
}

namespace {

// Sessions of the configuration's reads, one at a time: a pool made for one
// is the process's pool while it lasts.
std::mutex g_session_lock;

// A transaction on the process's pool when it serves `dsn`, else on a pool
// of its own for the call.
class DatabaseSession {
public:
    // hold_ is the first member, so the lock is taken before any pool call. It is also released
    // last, after the destructor body has closed the pool.
    explicit DatabaseSession(const std::string& dsn) : hold_(g_session_lock) {
        if (!DBLibrary::init(TQ_ODBC_LIBRARY)) {
            error_ = "the ODBC driver manager cannot be loaded";
            return;
        }
        DBConnectionPool* p = DBConnectionPool::Instance();
        // A pool open on another data source is left alone and the session fails, since the
        // process has one pool at a time.
        if (!p || p->dsn() != dsn) {
            if (p) {
                error_ = "another database is open";
                return;
            }
            // Set before init, so that the destructor also clears away a pool whose opening
            // failed.
            own_ = true;
            if (DBConnectionPool::init(dsn.c_str(), nullptr, nullptr, nullptr, 1, 1, nullptr, nullptr) != 0) {
                error_ = "cannot connect to the database " + dsn;
                if (DBConnectionPool::Instance() && !DBConnectionPool::Instance()->error().empty())
                    error_ += ": " + DBConnectionPool::Instance()->error();
                return;
            }
            p = DBConnectionPool::Instance();
        }
        tx_ = new TxObject(p);
        if (!tx_->hasConnection()) error_ = "no free connection to the database " + dsn;
    }
    // The transaction goes before the pool, because it uses a connection of that pool.
    ~DatabaseSession() {
        delete tx_;
        if (own_) DBConnectionPool::terminate();
    }
    // Null whenever error_ is set, even if a TxObject exists but got no connection; callers need
    // to test only this.
    TxObject* tx() { return error_.empty() ? tx_ : nullptr; }
    const std::string& error() const { return error_; }

private:
    std::lock_guard<std::mutex> hold_;
    TxObject* tx_ = nullptr;
    bool own_ = false;
    std::string error_;
};

} // namespace

bool tq_config_open_pool(const std::string& dsn, int initial, int maximum, std::string* error) {
    std::lock_guard<std::mutex> hold(g_session_lock);
    auto fail = [&](std::string why) {
        if (error) *error = std::move(why);
        return false;
    };
    if (dsn.empty()) return fail("no data source is named");
    if (!DBLibrary::init(TQ_ODBC_LIBRARY)) return fail("the ODBC driver manager cannot be loaded");
    DBConnectionPool* p = DBConnectionPool::Instance();
    // A pool already open on this data source is kept as it is; initial and maximum have no effect
    // on it.
    if (p && p->dsn() == dsn) return true;
    if (DBConnectionPool::init(dsn.c_str(), nullptr, nullptr, nullptr, initial, maximum, nullptr, nullptr) == 0)
        return true;
    // The pool's own error text is copied before terminate() removes the pool that holds it.
    std::string why = "cannot connect to the database " + dsn;
    if (DBConnectionPool::Instance() && !DBConnectionPool::Instance()->error().empty())
        why += ": " + DBConnectionPool::Instance()->error();
    DBConnectionPool::terminate();
    return fail(why);
}

void tq_config_close_pool() {
    // Waits for a running session to end, so a pool is not closed under a read.
    std::lock_guard<std::mutex> hold(g_session_lock);
    DBConnectionPool::terminate();
}

// error must not be null here, whereas tq_config_open_pool accepts a null one.
bool tq_config_read_database(const std::string& dsn, std::vector<DBConfigStanza>* rows, int64_t* changeTime,
                             std::string* error) {
    DatabaseSession db(dsn);
    TxObject* tx = db.tx();
    if (!tx) {
        *error = db.error();
        return false;
    }
    int version = 0;
    if (tq_db_schema_version(*tx, &version) != 0) {
        *error = "the database " + dsn + " holds no configuration tables (" + tx->error() + ")";
        return false;
    }
    // Only an older layout is refused; a newer version number goes on to the read.
    if (version < TQ_DB_SCHEMA_VERSION) {
        *error = "the configuration tables of the database " + dsn + " are of an older layout";
        return false;
    }
    if (tq_db_read_config(*tx, rows, changeTime) != 0) {
        *error = "cannot read the configuration tables of " + dsn + ": " + tx->error();
        return false;
    }
    return true;
}

// A failed session and a failed query both give 0, and the reason is dropped.
int64_t tq_config_database_time(const std::string& dsn) {
    DatabaseSession db(dsn);
    TxObject* tx = db.tx();
    int64_t t = 0;
    if (!tx || tq_db_change_time(*tx, &t) != 0) return 0;
    return t;
}
