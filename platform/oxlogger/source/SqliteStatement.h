#pragma once
// One prepared SQLite statement, finalised with its owner: the only holder
// of a sqlite3_stmt in the logger library, whether a statement lives for one
// call or as long as the connection (the operator-event insert).

#include <sqlite3.h>

#include <utility>

class SqliteStatement
{
public:
    SqliteStatement() = default;
    SqliteStatement(sqlite3* db, const char* sql) { prepare(db, sql); }
    ~SqliteStatement() { finalize(); }
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;
    SqliteStatement(SqliteStatement&& other) noexcept
        : mStmt(std::exchange(other.mStmt, nullptr)), mRc(std::exchange(other.mRc, SQLITE_ERROR))
    {
    }
    SqliteStatement& operator=(SqliteStatement&& other) noexcept
    {
        if (this != &other) {
            finalize();
            mStmt = std::exchange(other.mStmt, nullptr);
            mRc = std::exchange(other.mRc, SQLITE_ERROR);
        }
        return *this;
    }

    // Prepares sql on db in place of the statement held; true on success.
    bool prepare(sqlite3* db, const char* sql)
    {
        finalize();
        mRc = sqlite3_prepare_v2(db, sql, -1, &mStmt, nullptr);
        return ok();
    }
    // Releases the statement (nothing when none is held).
    void finalize()
    {
        sqlite3_finalize(mStmt);
        mStmt = nullptr;
        mRc = SQLITE_ERROR;
    }
    bool ok() const { return mRc == SQLITE_OK && mStmt != nullptr; }
    sqlite3_stmt* get() const { return mStmt; }
    // Ready for the next use: reset, every binding cleared.
    void reset()
    {
        sqlite3_reset(mStmt);
        sqlite3_clear_bindings(mStmt);
    }

private:
    sqlite3_stmt* mStmt = nullptr;
    int mRc = SQLITE_ERROR;
};
