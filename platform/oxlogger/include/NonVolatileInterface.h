#pragma once
// Where a logger keeps the last unique record id across restarts (the
// FRAM). The logger hands an object of a derived class to its LoggerBase
// (mNonVolatileInterface); the library reads the id once when it first
// starts the logger and writes every id it gives afterwards, so that the ids
// continue after a restart. The library calls it without holding a lock of
// its own. The logger owns and deletes the object.

class NonVolatileInterface
{
public:
    virtual ~NonVolatileInterface() = default;
    // The last id given (0 when none was given yet).
    virtual int readUniqueId() = 0;
    virtual void writeUniqueId(int id) = 0;
};
