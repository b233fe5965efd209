#pragma once
// A thread's pass: one stretch of work that a wake-up of the thread starts
// (a delivery of its mailbox, the acquisition's block). What the pass left
// to do once, whatever it did in between (the process image's batch of the
// pass's stores), is done as its outermost scope ends, in the same thread,
// instead of waking another thread for it.
//
// The pass holds its hooks weakly: a hook whose owner went away meanwhile
// is skipped. It holds a few (kMaxHooks) and no more, so that it allocates
// nothing; atPassEnd() says when it took none, and the caller then does
// what it did before there were passes.

#include <memory>

namespace threadpass {

class Hook
{
public:
    virtual ~Hook() = default;
    // Runs once, in the pass's thread, as the pass ends.
    virtual void passEnded() = 0;
};

constexpr int kMaxHooks = 4;

// Marks a pass of this thread for its lifetime. Scopes nest: the hooks run
// as the outermost one ends.
class Scope
{
public:
    Scope();
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
};

// Whether this thread is inside a pass.
bool inPass();

// Runs hook->passEnded() once as this thread's pass ends; one hook is
// held once, however often it is given. False, and nothing held, outside a
// pass or when the pass holds kMaxHooks others.
bool atPassEnd(const std::shared_ptr<Hook>& hook);

} // namespace threadpass
