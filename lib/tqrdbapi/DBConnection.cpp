/*
 * Runs SQL over ODBC on connections lent by a process-wide pool. A TxObject takes a connection
 * when it is made and gives it back when it ends; in between, execute() and select() both go
 * through prepare(), which binds the values, and query() builds its SELECT from a DBObj and fills
 * that object from the row. Work done with automatic commit off is lost unless commit() is called
 * before the TxObject ends. Failures are kept as text in error_, and no exception is thrown for
 * them here.
 */
#include "tqrdbapi/DBConnection.h"

#include <cstring>

namespace {

// g_pool_lock guards this pointer only; the connections inside the pool are guarded by the pool's
// own lock_.
DBConnectionPool* g_pool = nullptr;
std::mutex g_pool_lock;

} // namespace

// ---- objects ---------------------------------------------------------------------------

Obj::~Obj() = default;
DBObj::~DBObj() = default;

// These defaults mean that the table offers no such statement; query() reports an empty select as
// an error instead of sending it.
std::string DBObj::getDeleteStatement(bool) { return ""; }
std::string DBObj::getInsertStatement() { return ""; }
std::string DBObj::getUpdateStatement(bool) { return ""; }
std::string DBObj::getSelectStatement(bool) { return ""; }

// The index ties columnName(), columnValue(), setColumn() and the mask bits together: a column
// added or moved must change in all of them alike.
const char* TTQ_Cluster::columnName(int index) const {
    static const char* const names[] = {"cluster_id", "name", "change_time"};
    return index >= 0 && index < 3 ? names[index] : "";
}

DBValue TTQ_Cluster::columnValue(int index) const {
    switch (index) {
        case 0: return DBValue::integer(cluster_id);
        case 1: return DBValue::of(name);
        case 2: return DBValue::integer(change_time);
        default: return DBValue();
    }
}

void TTQ_Cluster::setColumn(int index, const DBField& f) {
    switch (index) {
        // A NULL number becomes 0. A NULL name becomes empty, since select() leaves the text of a
        // NULL field empty.
        case 0: cluster_id = f.isNull ? 0 : std::strtoll(f.text.c_str(), nullptr, 10); break;
        case 1: name = f.text; break;
        case 2: change_time = f.isNull ? 0 : std::strtoll(f.text.c_str(), nullptr, 10); break;
        default: break;
    }
}

std::string TTQ_Cluster::getSelectStatement(bool all) {
    std::string cols;
    // Bit i of the mask picks column i: a mask of 5 (bits 0 and 2) gives "cluster_id,
    // change_time". With no bit set the first column is read, as a SELECT needs at least one.
    // query() repeats this choice to assign the results, so both must stay in step.
    for (int i = 0; i < columnCount(); ++i)
        if (all || (mask_ & (1u << i))) cols += std::string(cols.empty() ? "" : ", ") + columnName(i);
    if (cols.empty()) cols = columnName(0);
    return "SELECT " + cols + " FROM " + tableName();
}

// ---- transactions ---------------------------------------------------------------------

TxObject::TxObject(DBConnectionPool* pool) : pool_(pool) {
    // Without a connection the object still exists, but dbc_ stays null and its calls answer -1.
    // The same text covers a pool in full use and a connection that could not be opened.
    if (pool_) dbc_ = pool_->take();
    if (!dbc_) error_ = "no free connection";
}

TxObject::~TxObject() {
    // The order matters: in ODBC, switching automatic commit on commits an open transaction, so
    // the rollback must come first or unfinished work would be saved. If either step fails, the
    // connection is given back as broken and the pool closes it.
    if (!dbc_) return;
    bool broken = false;
    if (!autoCommit_) {
        if (open_) broken = rollback() != 0;
        // The connection goes back as the pool gave it.
        if (!broken) broken = setAutoCommit(true) != 0;
    }
    pool_->give(dbc_, broken);
}

// Always answers false, so that a caller can report and return in one expression. It must run
// before the handle is freed, because the diagnostics are read from that handle.
bool TxObject::fail(SQLSMALLINT type, SQLHANDLE handle, const char* what) {
    char buf[600];
    error_ = std::string(what) + ": " + DBLibrary::diagnostics(type, handle, buf, sizeof buf);
    dbtrace(1, "DB: %s\n", error_.c_str());
    return false;
}

int TxObject::setAutoCommit(bool on) {
    const DBOdbc* o = DBLibrary::odbc();
    if (!dbc_ || !o) return -1;
    // ODBC takes this integer attribute in the pointer argument itself, not through an address,
    // hence the cast.
    SQLRETURN rc = o->SetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT,
                                     reinterpret_cast<SQLPOINTER>(on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF), 0);
    if (!SQL_SUCCEEDED(rc)) return fail(SQL_HANDLE_DBC, dbc_, "cannot set the commit mode"), -1;
    // The flag changes only after the driver agreed. Nothing is pending after the switch: going
    // from manual to automatic commits what was open.
    autoCommit_ = on;
    open_ = false;
    return 0;
}

// Answers a statement ready to execute, which the caller must free, or null with error_ set. ODBC
// keeps the addresses of bound values and reads them at Execute, so params and *lengths must both
// live unchanged until then.
SQLHSTMT TxObject::prepare(const char* sql, const std::vector<DBValue>& params, std::vector<SQLLEN>* lengths) {
    const DBOdbc* o = DBLibrary::odbc();
    if (!dbc_ || !o) {
        error_ = "no connection";
        return nullptr;
    }
    dbtrace(2, "DB: %s\n", sql);
    SQLHSTMT st = nullptr;
    if (!SQL_SUCCEEDED(o->AllocHandle(SQL_HANDLE_STMT, dbc_, &st))) {
        fail(SQL_HANDLE_DBC, dbc_, "cannot make a statement");
        return nullptr;
    }
    if (!SQL_SUCCEEDED(o->Prepare(st, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql)), SQL_NTS))) {
        fail(SQL_HANDLE_STMT, st, "cannot prepare a statement");
        o->FreeHandle(SQL_HANDLE_STMT, st);
        return nullptr;
    }
    // Sized once before the loop: growing the vector while binding would move the entries whose
    // addresses the driver already holds.
    lengths->assign(params.size(), 0);
    for (size_t i = 0; i < params.size(); ++i) {
        const DBValue& v = params[i];
        SQLRETURN rc;
        // ODBC counts parameters from 1.
        const auto n = static_cast<SQLUSMALLINT>(i + 1);
        if (v.kind == DBValue::INTEGER) {
            rc = o->BindParameter(st, n, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0,
                                  const_cast<int64_t*>(&v.number), 0, nullptr);
        } else if (v.kind == DBValue::TEXT) {
            (*lengths)[i] = static_cast<SQLLEN>(v.text.size());
            rc = o->BindParameter(st, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, v.text.size() + 1, 0,
                                  const_cast<char*>(v.text.c_str()), static_cast<SQLLEN>(v.text.size() + 1),
                                  &(*lengths)[i]);
        } else {
            (*lengths)[i] = SQL_NULL_DATA;
            rc = o->BindParameter(st, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 1, 0, nullptr, 0, &(*lengths)[i]);
        }
        if (!SQL_SUCCEEDED(rc)) {
            fail(SQL_HANDLE_STMT, st, "cannot bind a parameter");
            o->FreeHandle(SQL_HANDLE_STMT, st);
            return nullptr;
        }
    }
    return st;
}

int TxObject::execute(const char* sql, const std::vector<DBValue>& params, int64_t* rows) {
    // o is not tested here because prepare() answers null when the library is missing, and the
    // function then returns before using it.
    const DBOdbc* o = DBLibrary::odbc();
    std::vector<SQLLEN> lengths;
    SQLHSTMT st = prepare(sql, params, &lengths);
    if (!st) return -1;
    // Set before the statement runs, so that the destructor also rolls back when this one fails.
    if (!autoCommit_) open_ = true;
    SQLRETURN rc = o->Execute(st);
    // SQL_NO_DATA is how ODBC 3 reports an UPDATE or DELETE that matched no row: a success with 0
    // rows.
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
        fail(SQL_HANDLE_STMT, st, "statement failed");
        o->FreeHandle(SQL_HANDLE_STMT, st);
        return -1;
    }
    if (rows) {
        SQLLEN n = 0;
        if (rc == SQL_NO_DATA || !SQL_SUCCEEDED(o->RowCount(st, &n))) n = 0;
        *rows = n;
    }
    o->FreeHandle(SQL_HANDLE_STMT, st);
    return 0;
}

// Hands each row to the callback until the rows end or the callback answers false; stopping early
// still counts as success. A failure midway answers -1 after earlier rows were already handed on,
// so the callback's results may be partial.
int TxObject::select(const char* sql, const std::vector<DBValue>& params,
                     const std::function<bool(const DBRow&)>& row) {
    const DBOdbc* o = DBLibrary::odbc();
    std::vector<SQLLEN> lengths;
    SQLHSTMT st = prepare(sql, params, &lengths);
    if (!st) return -1;
    int result = 0;
    SQLSMALLINT cols = 0;
    if (!SQL_SUCCEEDED(o->Execute(st))) {
        fail(SQL_HANDLE_STMT, st, "query failed");
        result = -1;
    } else if (!SQL_SUCCEEDED(o->NumResultCols(st, &cols))) {
        fail(SQL_HANDLE_STMT, st, "query failed");
        result = -1;
    } else {
        for (;;) {
            SQLRETURN rc = o->Fetch(st);
            if (rc == SQL_NO_DATA) break;
            if (!SQL_SUCCEEDED(rc)) {
                fail(SQL_HANDLE_STMT, st, "cannot read a row");
                result = -1;
                break;
            }
            DBRow r(cols);
            bool ok = true;
            for (SQLSMALLINT c = 0; c < cols && ok; ++c) {
                // Read the value in pieces: it may be of any length.
                char buf[1024];
                for (;;) {
                    SQLLEN ind = 0;
                    // Repeated calls for one column continue where the last one stopped. A value
                    // of 3000 bytes comes as 1023, 1023 and 954: the buffer's last byte holds the
                    // closing zero.
                    rc = o->GetData(st, static_cast<SQLUSMALLINT>(c + 1), SQL_C_CHAR, buf, sizeof buf, &ind);
                    if (rc == SQL_NO_DATA) break;
                    if (!SQL_SUCCEEDED(rc)) {
                        ok = fail(SQL_HANDLE_STMT, st, "cannot read a column");
                        break;
                    }
                    if (ind == SQL_NULL_DATA) {
                        r[c].isNull = true;
                        break;
                    }
                    // ind tells what was left before this call, not what was copied, so a value
                    // that does not fit yields a full buffer less its zero. SQL_NO_TOTAL means the
                    // driver does not know the rest, which is also a full piece.
                    const size_t got = (ind == SQL_NO_TOTAL || ind >= static_cast<SQLLEN>(sizeof buf))
                                           ? sizeof buf - 1
                                           : static_cast<size_t>(ind);
                    r[c].text.append(buf, got);
                    // Plain success marks the last piece; a cut piece comes as success with
                    // information and goes round again.
                    if (rc == SQL_SUCCESS) break;
                }
            }
            if (!ok) {
                result = -1;
                break;
            }
            if (!row(r)) break;
        }
        // Reached after a complete, a stopped and a failed read alike, and drops the rows not
        // fetched.
        o->CloseCursor(st);
    }
    o->FreeHandle(SQL_HANDLE_STMT, st);
    return result;
}

// Loads the first matching row into obj: 0 when found, 1 when there is none, -1 on failure. With a
// column given, obj must already hold the value to look for in that column; without one, any row
// will do.
int TxObject::query(DBObj& obj, const char* column, bool) {
    std::string sql = obj.getSelectStatement(false);
    if (sql.empty()) {
        error_ = "the table has no select statement";
        return -1;
    }
    std::vector<DBValue> params;
    if (column) {
        // The name must match one of the object's columns, and it is the object's own text that
        // enters the SQL. The value is bound, never written into the statement.
        int index = -1;
        for (int i = 0; i < obj.columnCount(); ++i)
            if (std::strcmp(obj.columnName(i), column) == 0) index = i;
        if (index < 0) {
            error_ = std::string("no column ") + column;
            return -1;
        }
        sql += std::string(" WHERE ") + obj.columnName(index) + " = ?";
        params.push_back(obj.columnValue(index));
    }
    sql += " LIMIT 1";
    // Rebuilds which column each result position belongs to: with mask 5, result 0 goes to column
    // 0 and result 1 to column 2. Columns outside the mask keep their old values in obj.
    std::vector<int> selected;
    for (int i = 0; i < obj.columnCount(); ++i)
        if (obj.columnMask() & (1u << i)) selected.push_back(i);
    if (selected.empty()) selected.push_back(0);
    bool found = false;
    int rc = select(sql.c_str(), params, [&](const DBRow& r) {
        for (size_t i = 0; i < r.size() && i < selected.size(); ++i) obj.setColumn(selected[i], r[i]);
        found = true;
        return false;
    });
    if (rc != 0) return -1;
    return found ? 0 : 1;
}

int TxObject::commit() {
    const DBOdbc* o = DBLibrary::odbc();
    if (!dbc_ || !o) return -1;
    // After a failed commit open_ stays as it was, so the destructor still rolls the work back.
    if (!SQL_SUCCEEDED(o->EndTran(SQL_HANDLE_DBC, dbc_, SQL_COMMIT)))
        return fail(SQL_HANDLE_DBC, dbc_, "commit failed"), -1;
    open_ = false;
    return 0;
}

int TxObject::rollback() {
    const DBOdbc* o = DBLibrary::odbc();
    if (!dbc_ || !o) return -1;
    // A failure here during destruction makes the destructor hand the connection back as broken.
    if (!SQL_SUCCEEDED(o->EndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK)))
        return fail(SQL_HANDLE_DBC, dbc_, "rollback failed"), -1;
    open_ = false;
    return 0;
}

// ---- pools ------------------------------------------------------------------------------

int DBConnectionPool::init(const char* dsn, const char* user, const char* password, const char*, int initial,
                           int maximum, Callback onOpen, Callback onClose) {
    // Only one pool exists at a time: the old one is closed before the new one is made, so its
    // connections must no longer be in use.
    terminate();
    auto* p = new DBConnectionPool();
    p->dsn_ = dsn ? dsn : "";
    p->user_ = user ? user : "";
    p->password_ = password ? password : "";
    p->maximum_ = maximum > 0 ? maximum : 1;
    p->onOpen_ = onOpen;
    p->onClose_ = onClose;
    {
        std::lock_guard<std::mutex> g(g_pool_lock);
        // Published before anything is opened, so after a -1 the pool is still there through
        // Instance() and holds its error_. Until terminate() or the next init(), it stays the
        // current pool.
        g_pool = p;
    }
    const DBOdbc* o = DBLibrary::odbc();
    if (!o) {
        p->error_ = "the ODBC driver manager is not loaded";
        return -1;
    }
    if (!SQL_SUCCEEDED(o->AllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &p->env_))) {
        p->env_ = nullptr;
        p->error_ = "cannot make an ODBC environment";
        return -1;
    }
    // The ODBC version must be set on the environment before a connection handle can be made from
    // it.
    o->SetEnvAttr(p->env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    // The start count is held between 1 and the maximum: with a maximum of 5, asking for 0 opens 1
    // and asking for 10 opens 5.
    if (initial < 1) initial = 1;
    if (initial > p->maximum_) initial = p->maximum_;
    // The pool is already visible to other threads, so the list is filled under its lock.
    std::lock_guard<std::mutex> g(p->lock_);
    for (int i = 0; i < initial; ++i) {
        SQLHDBC dbc = p->open();
        // The first failure ends the opening, and fewer connections than asked for still count as
        // success. Only an empty pool answers -1; take() can open more later.
        if (!dbc) break;
        p->conns_.push_back(Conn{dbc, false});
    }
    dbtrace(1, "DB: pool on %s: %zu connection(s) open\n", p->dsn_.c_str(), p->conns_.size());
    return p->conns_.empty() ? -1 : 0;
}

// The lock covers only the reading of the pointer; the pool it answers lives until the next
// terminate() or init().
DBConnectionPool* DBConnectionPool::Instance() {
    std::lock_guard<std::mutex> g(g_pool_lock);
    return g_pool;
}

void DBConnectionPool::terminate() {
    DBConnectionPool* p;
    {
        // The pointer is taken out under the lock but the pool is deleted after it is released.
        // Slow disconnects then hold up nobody in Instance(), and a close callback may call
        // Instance() without blocking itself; it gets null unless a new pool was set.
        std::lock_guard<std::mutex> g(g_pool_lock);
        p = g_pool;
        g_pool = nullptr;
    }
    delete p;
}

DBConnectionPool::~DBConnectionPool() {
    const DBOdbc* o = DBLibrary::odbc();
    if (!o) return;
    // ODBC wants this order: disconnect, free the connection, and free the environment only when
    // no connection is left on it.
    for (Conn& c : conns_) {
        o->Disconnect(c.dbc);
        o->FreeHandle(SQL_HANDLE_DBC, c.dbc);
        if (onClose_) onClose_(this);
    }
    if (env_) o->FreeHandle(SQL_HANDLE_ENV, env_);
}

// Both callers hold lock_, which protects error_. The open callback therefore runs under that lock
// and must not call take(), give() or availableCount(), as the mutex cannot be locked twice by one
// thread.
SQLHDBC DBConnectionPool::open() {
    const DBOdbc* o = DBLibrary::odbc();
    if (!o || !env_) return nullptr;
    SQLHDBC dbc = nullptr;
    if (!SQL_SUCCEEDED(o->AllocHandle(SQL_HANDLE_DBC, env_, &dbc))) {
        error_ = "cannot make a connection handle";
        return nullptr;
    }
    // ODBC declares its input texts as not const, hence the casts. An empty user or password is
    // passed as a null pointer with length 0, which means that none is given.
    auto text = [](const std::string& s) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s.c_str())); };
    SQLRETURN rc =
        o->Connect(dbc, text(dsn_), SQL_NTS, user_.empty() ? nullptr : text(user_), user_.empty() ? 0 : SQL_NTS,
                   password_.empty() ? nullptr : text(password_), password_.empty() ? 0 : SQL_NTS);
    if (!SQL_SUCCEEDED(rc)) {
        char buf[600];
        error_ = DBLibrary::diagnostics(SQL_HANDLE_DBC, dbc, buf, sizeof buf);
        dbtrace(1, "DB: cannot connect to %s: %s\n", dsn_.c_str(), error_.c_str());
        // Freed only after the diagnostics were read from it. It was never connected, so there is
        // nothing to disconnect.
        o->FreeHandle(SQL_HANDLE_DBC, dbc);
        return nullptr;
    }
    if (onOpen_) onOpen_(this);
    return dbc;
}

int DBConnectionPool::availableCount() {
    std::lock_guard<std::mutex> g(lock_);
    int n = 0;
    for (const Conn& c : conns_)
        if (!c.busy) ++n;
    return n;
}

// Prefers an idle connection, then opens one more while below the maximum, and otherwise answers
// null at once instead of waiting. With a maximum of 2 and both busy, a third caller gets null.
SQLHDBC DBConnectionPool::take() {
    std::lock_guard<std::mutex> g(lock_);
    for (Conn& c : conns_)
        if (!c.busy) {
            c.busy = true;
            return c.dbc;
        }
    if (static_cast<int>(conns_.size()) >= maximum_) return nullptr;
    // Connecting under the lock keeps the count true against maximum_, at the price that other
    // takers and givers wait until it is done.
    SQLHDBC dbc = open();
    if (!dbc) return nullptr;
    // Added as busy already, since it goes straight to the caller.
    conns_.push_back(Conn{dbc, true});
    return dbc;
}

// Every connection from take() must come back here, or it stays busy and uses up one place of the
// maximum. A handle the pool does not know is ignored.
void DBConnectionPool::give(SQLHDBC dbc, bool broken) {
    const DBOdbc* o = DBLibrary::odbc();
    std::lock_guard<std::mutex> g(lock_);
    for (size_t i = 0; i < conns_.size(); ++i) {
        if (conns_[i].dbc != dbc) continue;
        if (broken && o) {
            // A connection left in an unknown state is not handed out again.
            o->Disconnect(dbc);
            o->FreeHandle(SQL_HANDLE_DBC, dbc);
            // Removing the entry frees its place, so a later take() can open a new connection
            // instead. Erasing inside the loop is possible because the function returns right
            // after it.
            conns_.erase(conns_.begin() + static_cast<long>(i));
        } else {
            conns_[i].busy = false;
        }
        return;
    }
}
