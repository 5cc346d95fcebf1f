// Connection pools, transactions and table objects of the database layer.
//
//   DBLibrary::init("libodbc.so");
//   DBConnectionPool::init(dsn, nullptr, nullptr, nullptr, 1, 1, nullptr, nullptr);
//   if (DBConnectionPool::Instance()->availableCount() == 0) ... cannot connect ...
//   {
//       TxObject tx(DBConnectionPool::Instance());
//       if (!tx.hasConnection()) ... none free ...
//       tx.setAutoCommit(false);
//       tx.execute("UPDATE tq_cluster SET change_time = ?", {DBValue::integer(now)});
//       tx.commit();               // a transaction not committed is rolled back
//   }
//   DBConnectionPool::terminate();
//
// Every value reaches the database as a bound parameter: statements are fixed
// texts of the program, never built from what a user or a file gave.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tqrdbapi/DBLibrary.h"

class DBConnectionPool;

// A bound parameter.
struct DBValue {
    enum Kind { TEXT, INTEGER, NUL };
    Kind kind = NUL;
    std::string text;
    int64_t number = 0;
    static DBValue of(std::string s) {
        DBValue v;
        v.kind = TEXT;
        v.text = std::move(s);
        return v;
    }
    static DBValue integer(int64_t n) {
        DBValue v;
        v.kind = INTEGER;
        v.number = n;
        return v;
    }
};

// One column value of a row read back (null reads as empty with isNull set).
struct DBField {
    std::string text;
    bool isNull = false;
};
using DBRow = std::vector<DBField>;

// ---- table objects -------------------------------------------------------------------

// The root of the layer's objects.
class Obj {
public:
    Obj() = default;
    virtual ~Obj();
};

// A row of one table: its columns, the selection mask (bit i selects column
// i for a query) and the statements of the table.  The statement getters
// answer an empty text unless the table defines the statement.
class DBObj : public Obj {
public:
    ~DBObj() override;
    virtual const char* tableName() const = 0;
    virtual int columnCount() const = 0;
    virtual const char* columnName(int index) const = 0;
    // The column's value as a bound parameter, and the value read back.
    virtual DBValue columnValue(int index) const = 0;
    virtual void setColumn(int index, const DBField& field) = 0;
    // The object's type record (a type id of the layer).
    virtual int typeinfo() const = 0;

    virtual std::string getDeleteStatement(bool all);
    virtual std::string getInsertStatement();
    virtual std::string getUpdateStatement(bool all);
    virtual std::string getSelectStatement(bool all);

    void setColumnMask(uint32_t mask) { mask_ = mask; }
    uint32_t columnMask() const { return mask_; }

protected:
    uint32_t mask_ = 0xffffffffu;
};

// Type ids of the layer's table objects.
enum : int {
    TQ_DBOBJ_CLUSTER = 390,
    TQ_DBOBJ_STANZA = 391,
    TQ_DBOBJ_KEYWORD = 392,
    TQ_DBOBJ_SCHEMA = 393,
};

// The cluster table "tq_cluster": one row per configuration held.
class TTQ_Cluster : public DBObj {
public:
    int64_t cluster_id = 0;
    std::string name;
    int64_t change_time = 0;

    const char* tableName() const override { return "tq_cluster"; }
    int columnCount() const override { return 3; }
    const char* columnName(int index) const override;
    DBValue columnValue(int index) const override;
    void setColumn(int index, const DBField& field) override;
    int typeinfo() const override { return TQ_DBOBJ_CLUSTER; }
    std::string getSelectStatement(bool all) override;
};

// ---- transactions ---------------------------------------------------------------------

class TxObject {
public:
    // Takes a free connection of the pool (none when the pool has none free
    // or is null: hasConnection() is then false and every operation fails).
    explicit TxObject(DBConnectionPool* pool);
    // Rolls back what was not committed and gives the connection back.
    ~TxObject();
    TxObject(const TxObject&) = delete;
    TxObject& operator=(const TxObject&) = delete;

    bool hasConnection() const { return dbc_ != nullptr; }
    // 0, or -1 (error()).
    int setAutoCommit(bool on);
    // Reads the first row of the object's table into the object (the
    // selected columns only).  `column`: null for no condition, else the name
    // of one of the object's columns, whose present value is bound as the
    // condition.  0 when a row was read, 1 when there is none, -1 on failure.
    int query(DBObj& obj, const char* column, bool forUpdate);
    // Runs a statement with bound parameters; *rows (when given) gets the
    // number of rows it changed.  0 or -1.
    int execute(const char* sql, const std::vector<DBValue>& params, int64_t* rows = nullptr);
    // Runs a query and hands every row to `row` (which answers false to stop).
    // 0 or -1.
    int select(const char* sql, const std::vector<DBValue>& params, const std::function<bool(const DBRow&)>& row);
    int commit();
    int rollback();

    const std::string& error() const { return error_; }

private:
    bool fail(SQLSMALLINT type, SQLHANDLE handle, const char* what);
    SQLHSTMT prepare(const char* sql, const std::vector<DBValue>& params, std::vector<SQLLEN>* lengths);

    DBConnectionPool* pool_ = nullptr;
    SQLHDBC dbc_ = nullptr;
    bool autoCommit_ = true;
    bool open_ = false; // changes since the last commit or rollback
    std::string error_;
};

// ---- connection pools -----------------------------------------------------------------

class DBConnectionPool {
public:
    using Callback = void (*)(void*);
    // Makes the process's pool over the data source `dsn` (replacing an
    // earlier one) and opens `initial` connections; up to `maximum` are
    // opened later as they are needed.  The user and password may be null
    // (the data source's own).  `options` is not used.  Answers 0 when at
    // least one connection is open, else -1 (the pool exists and is empty:
    // availableCount() is 0).  The password is never traced.
    static int init(const char* dsn, const char* user, const char* password, const char* options, int initial,
                    int maximum, Callback onOpen, Callback onClose);
    static DBConnectionPool* Instance();
    // Closes every connection and removes the pool.
    static void terminate();

    // Connections open and not taken.
    int availableCount();
    const std::string& dsn() const { return dsn_; }
    const std::string& error() const { return error_; }

private:
    friend class TxObject;
    DBConnectionPool() = default;
    ~DBConnectionPool();
    SQLHDBC take();
    void give(SQLHDBC dbc, bool broken);
    SQLHDBC open();

    struct Conn {
        SQLHDBC dbc;
        bool busy;
    };
    std::mutex lock_;
    SQLHENV env_ = nullptr;
    std::string dsn_, user_, password_;
    int maximum_ = 1;
    std::vector<Conn> conns_;
    std::string error_;
    Callback onOpen_ = nullptr, onClose_ = nullptr;
};
