/*
 * Loads, changes and displays the configuration held in a database, behind one entry point that
 * checks the arguments, reads the master configuration and then runs the mode asked for. Each mode
 * opens a session for its own call, and the session's destructor closes the pool on every return
 * path. Both writing modes turn autocommit off and commit last, and both pass the rows through the
 * file reader's checks before that commit. Reasons for a failure collect in the caller's single
 * error object, while the return code tells the kind of failure.
 */
#include "tqrapi/cmdapi/TqrConfig.h"

#include <strings.h>
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/ConfigDatabase.h"
#include "config/MasterConfigFile.h"
#include "config/TqConfig.h"
#include "tqrapi/cmdapi/CmdApi.h"
#include "tqrapi/log/TqError.h"
#include "tqrapi/log/dprintf.h"
#include "tqrdbapi/DBConnection.h"

namespace {

// Keywords are compared in this key form on both sides, so both must go through it.
std::string upper(const std::string& s) { return tq_config_key(s); }

// Strips blanks and tabs only, at both ends; text made of nothing else becomes empty, and inner
// blanks stay.
std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

// Appends a reason by building a new error from the old text plus the new. The text goes in
// through "%s", so a percent sign in a file name or value is not taken as a format.
void setError(TqError** error, const std::string& text) {
    if (!error) return;
    // One error that tells every reason, in the order they were found.
    std::string all = *error ? std::string((*error)->text().c_str()) : std::string();
    // The old text is already copied into the string, so the old object can go before its
    // replacement is made.
    delete *error;
    all += text + "\n";
    *error = new TqError(1, 1, nullptr, "%s", all.c_str());
}

// The pool of one connection for the call, closed at its end.
struct Session {
    TxObject* tx = nullptr;
    // The transaction object goes before the pool it was built on. Deleting a null pointer does
    // nothing, so this also serves a session whose opening failed.
    ~Session() {
        delete tx;
        DBConnectionPool::terminate();
    }
};

int openSession(const std::string& dsn, Session* s, TqError** error) {
    if (DBConnectionPool::init(dsn.c_str(), nullptr, nullptr, nullptr, 1, 1, nullptr, nullptr) != 0) {
        // The instance can be null after a failed start, so it is tested before its error text is
        // asked for.
        std::string why = DBConnectionPool::Instance() ? DBConnectionPool::Instance()->error() : "";
        setError(error, "Cannot connect to the database " + dsn + (why.empty() ? "" : ": " + why) + ".");
        return TQR_CONFIG_DB_FAILED;
    }
    s->tx = new TxObject(DBConnectionPool::Instance());
    if (!s->tx->hasConnection()) {
        setError(error, "Cannot get a connection to the database " + dsn + ".");
        return TQR_CONFIG_DB_FAILED;
    }
    return TQR_CONFIG_OK;
}

// The rows must make a configuration that loads with every check.
int checkRows(const std::vector<DBConfigStanza>& rows, const MasterConfigData& master, TqError** error) {
    // The rows are written out as configuration text and read back by the same reader that takes
    // files, so database content meets the same checks. The database's name stands where a file
    // name would.
    std::string text, why;
    if (!tq_config_text(rows, &text, &why)) {
        setError(error, why);
        return TQR_CONFIG_CHECK_FAILED;
    }
    ConfigFileSet set;
    std::vector<std::string> errors;
    if (!tq_config_file_reader(master).loadTexts({{"database " + master.database, text}}, &set, &errors)) {
        for (const std::string& e : errors) setError(error, e);
        return TQR_CONFIG_CHECK_FAILED;
    }
    return TQR_CONFIG_OK;
}

// Kind and label must match exactly, and the first match counts. The result points into the rows,
// so it holds only while that vector is unchanged.
const DBConfigStanza* findStanza(const std::vector<DBConfigStanza>& rows, const std::string& kind,
                                 const std::string& label) {
    for (const DBConfigStanza& s : rows)
        if (s.kind == kind && s.label == label) return &s;
    return nullptr;
}

// A null stanza is accepted, which lets callers pass a failed lookup straight in. The loop runs to
// the end on purpose: when a keyword is repeated, the last entry wins.
const std::string* findKey(const DBConfigStanza* s, const std::string& key) {
    if (!s) return nullptr;
    const std::string* found = nullptr;
    for (const auto& [k, v] : s->entries)
        if (upper(k) == upper(key)) found = &v;
    return found;
}

bool isDefault(const std::string& host) { return strcasecmp(host.c_str(), "default") == 0; }

// "host:keyword=value" of one host and keyword.
std::string answer(const std::vector<DBConfigStanza>& rows, const std::string& host, const std::string& key) {
    const DBConfigStanza* global = findStanza(rows, "", "");
    const std::string head = (isDefault(host) ? std::string("default") : host) + ":" + key + "=";
    // The default host is answered from the global stanza alone, without a source mark.
    if (isDefault(host)) {
        const std::string* v = findKey(global, key);
        return head + (v ? *v : "NULL");
    }
    // The nearest source wins: the machine's own stanza, then its group, then the defaults. With
    // K=5, host n1 gives "n1:K=5" from its own stanza, "n1:K=#g1#5" from its group g1 and
    // "n1:K=#default#5" from a default. A group that lacks the keyword falls through to the
    // defaults.
    const DBConfigStanza* machine = findStanza(rows, "machine", host);
    if (const std::string* v = findKey(machine, key)) return head + *v;
    if (const std::string* group = findKey(machine, "MACHINE_GROUP")) {
        const std::string g = trim(*group);
        if (const std::string* v = findKey(findStanza(rows, "machine_group", g), key)) return head + "#" + g + "#" + *v;
    }
    // The defaults: the default machine, the default machine group (every
    // machine without a group of its own is in it), the global keywords.
    for (const DBConfigStanza* d :
         {findStanza(rows, "machine", "default"), findStanza(rows, "machine_group", "default"), global})
        if (const std::string* v = findKey(d, key)) return head + "#default#" + *v;
    return head + "NULL";
}

// Wall clock time in microseconds: 2 seconds and 5000 nanoseconds give 2000005.
int64_t now() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int load(const MasterConfigData& master, char** list, TqError** error) {
    std::vector<std::string> files;
    for (char** p = list; p && *p; ++p) files.emplace_back(*p);
    if (files.empty()) {
        setError(error, "No configuration file to load.");
        return TQR_CONFIG_BAD_CALL;
    }
    ConfigFileReader reader = tq_config_file_reader(master);
    ConfigFileSet set;
    std::vector<std::string> errors;
    bool ok = reader.load(files, &set, &errors);
    // An administration file that the files name is part of the configuration.
    if (ok && set.has("ADMIN_FILE")) {
        // The name is known only after a first read, so the files are read a second time with it
        // added. A name already in the list, compared as exact text, is not added again.
        const std::string admin = set.get("ADMIN_FILE");
        bool listed = false;
        for (const std::string& f : files) listed = listed || f == admin;
        if (!admin.empty() && !listed) {
            files.push_back(admin);
            ok = reader.load(files, &set, &errors);
        }
    }
    if (!ok) {
        for (const std::string& e : errors) setError(error, e);
        return TQR_CONFIG_CHECK_FAILED;
    }
    std::vector<DBConfigStanza> rows = tq_config_rows(set);
    // The check comes before the session opens, so files with errors never reach the database.
    if (int rc = checkRows(rows, master, error)) return rc;

    Session s;
    if (int rc = openSession(master.database, &s, error)) return rc;
    TxObject& tx = *s.tx;
    // Autocommit must be off first, so that the new rows and the removal of the old ones take
    // effect together at the commit. The chain stops at the first step that fails.
    if (tx.setAutoCommit(false) != 0 || tq_db_create_tables(tx) != 0 ||
        tq_db_replace_config(tx, master.database, rows, now()) != 0 || tx.commit() != 0) {
        setError(error, "The configuration tables cannot be written: " + tx.error() + ".");
        return TQR_CONFIG_DB_UPDATE;
    }
    return TQR_CONFIG_OK;
}

// The version is tested before the rows are read; a missing or older schema is refused, a newer
// one is let through.
int readRows(Session& s, const MasterConfigData& master, std::vector<DBConfigStanza>* rows, TqError** error) {
    int version = 0;
    if (tq_db_schema_version(*s.tx, &version) != 0 || version < TQ_DB_SCHEMA_VERSION) {
        setError(error, "The database " + master.database + " holds no configuration tables of this release.");
        return TQR_CONFIG_NO_TABLES;
    }
    int64_t changed = 0;
    if (tq_db_read_config(*s.tx, rows, &changed) != 0) {
        setError(error, "The configuration tables cannot be read: " + s.tx->error() + ".");
        return TQR_CONFIG_DB_FAILED;
    }
    return TQR_CONFIG_OK;
}

int change(const MasterConfigData& master, char** list, char** hosts, TqError** error) {
    struct Item {
        std::string key, value;
    };
    std::vector<Item> items;
    for (char** p = list; p && *p; ++p) {
        const std::string text(*p);
        const size_t eq = text.find('=');
        // Only the first equals sign splits: "K = a=b" gives the keyword K and the value "a=b".
        // Without one, the whole text is the keyword and the value is empty.
        Item it{trim(text.substr(0, eq)), eq == std::string::npos ? "" : trim(text.substr(eq + 1))};
        if (!tq_config_keyword_valid(it.key)) {
            setError(error, tq_quoted_text(it.key) + " is not a keyword.");
            return TQR_CONFIG_CHECK_FAILED;
        }
        if (!tq_config_value_storable(it.value)) {
            std::string why = it.key + ": the value ";
            why += tq_quoted_text(it.value);
            why += " cannot be stored.";
            setError(error, why);
            return TQR_CONFIG_CHECK_FAILED;
        }
        items.push_back(std::move(it));
    }
    std::vector<std::string> targets;
    for (char** h = hosts; h && *h; ++h) {
        const std::string host(*h);
        // "default" in any case passes without the label check, as it selects the global stanza.
        if (!isDefault(host) && !tq_config_label_valid(host)) {
            setError(error, tq_quoted_text(host) + " is not a machine name.");
            return TQR_CONFIG_CHECK_FAILED;
        }
        targets.push_back(host);
    }
    if (items.empty() || targets.empty()) return TQR_CONFIG_BAD_CALL;

    Session s;
    if (int rc = openSession(master.database, &s, error)) return rc;
    TxObject& tx = *s.tx;
    if (tx.setAutoCommit(false) != 0) {
        setError(error, tx.error());
        return TQR_CONFIG_DB_FAILED;
    }
    std::vector<DBConfigStanza> rows;
    // Reading first makes a database without usable tables fail before anything is written.
    if (int rc = readRows(s, master, &rows, error)) return rc;
    const int64_t t = now();
    for (const std::string& host : targets) {
        // An empty kind and label address the global stanza, the same pair that the display looks
        // up.
        const std::string kind = isDefault(host) ? "" : "machine";
        const std::string label = isDefault(host) ? "" : host;
        for (const Item& it : items) {
            if (tq_db_set_keyword(tx, kind, label, it.key, it.value, t) != 0) {
                setError(error, "The configuration tables cannot be written: " + tx.error() + ".");
                return TQR_CONFIG_DB_UPDATE;
            }
        }
    }
    // The configuration as it would be must still load.
    int64_t changed = 0;
    // Read on the same connection before the commit, so the rows include the changes just made.
    if (tq_db_read_config(tx, &rows, &changed) != 0) {
        setError(error, "The configuration tables cannot be read: " + tx.error() + ".");
        return TQR_CONFIG_DB_FAILED;
    }
    // Returning here skips the commit, which is how a rejected change stays out of the tables.
    if (int rc = checkRows(rows, master, error)) return rc;
    if (tx.commit() != 0) {
        setError(error, "The configuration tables cannot be written: " + tx.error() + ".");
        return TQR_CONFIG_DB_UPDATE;
    }
    return TQR_CONFIG_OK;
}

int display(const MasterConfigData& master, char** list, char*** answers, char** hosts, TqError** error) {
    Session s;
    if (int rc = openSession(master.database, &s, error)) return rc;
    std::vector<DBConfigStanza> rows;
    if (int rc = readRows(s, master, &rows, error)) return rc;
    std::vector<std::string> out;
    // Answers go host by host: hosts n1, n2 with keywords A, B give n1:A, n1:B, n2:A, n2:B.
    for (char** h = hosts; h && *h; ++h)
        for (char** k = list; k && *k; ++k) out.push_back(answer(rows, *h, *k));
    // The extra zeroed slot ends the list. Zeroed slots also let a half-filled array be freed when
    // a copy fails.
    char** a = static_cast<char**>(std::calloc(out.size() + 1, sizeof(char*)));
    if (!a) return TQR_CONFIG_BAD_CALL;
    for (size_t i = 0; i < out.size(); ++i) {
        a[i] = strdup(out[i].c_str());
        if (!a[i]) {
            tqr_config_free_answers(a);
            return TQR_CONFIG_BAD_CALL;
        }
    }
    *answers = a;
    return TQR_CONFIG_OK;
}

} // namespace

int tqr_config(int level, int mode, char** list, char*** answers, char** hosts, TqError** error) {
    // Cleared before any check, so the caller may free the answers after every failure.
    if (answers) *answers = nullptr;
    if (level != TQR_INTERFACE_LEVEL || mode < TQR_CONFIG_LOAD || mode > TQR_CONFIG_DISPLAY || !list ||
        (mode == TQR_CONFIG_DISPLAY && !answers) || (mode != TQR_CONFIG_LOAD && !hosts)) {
        setError(error, "tqr_config: bad arguments.");
        return TQR_CONFIG_BAD_CALL;
    }
    MasterConfigData master;
    std::string why;
    if (!read_master_config(tq_master_config_path(), &master, &why)) {
        setError(error, why);
        return TQR_CONFIG_NO_MASTER;
    }
    // An empty name or "none" in any case means no database, and is answered before the ODBC
    // library is loaded.
    if (master.database.empty() || strcasecmp(master.database.c_str(), "none") == 0) return TQR_CONFIG_NO_TALVODB;
    if (!DBLibrary::init(TQ_ODBC_LIBRARY)) return TQR_CONFIG_NO_ODBC;
    int rc;
    switch (mode) {
        case TQR_CONFIG_LOAD: rc = load(master, list, error); break;
        case TQR_CONFIG_CHANGE: rc = change(master, list, hosts, error); break;
        // The range check above leaves only the display mode for this branch.
        default: rc = display(master, list, answers, hosts, error); break;
    }
    return rc;
}

// Uses free to match the calloc and strdup that built the array; null is accepted.
void tqr_config_free_answers(char** answers) {
    if (!answers) return;
    for (char** p = answers; *p; ++p) std::free(*p);
    std::free(answers);
}

void tq_error(TqError* error, int print) {
    if (!error) return;
    if (print == 1) error->explain(D_ALWAYS);
    delete error;
}
