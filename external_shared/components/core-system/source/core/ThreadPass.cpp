#include "ThreadPass.h"

#include <utility>

namespace threadpass {

namespace {

struct PassState
{
    int depth = 0;
    int count = 0;
    std::weak_ptr<Hook> hooks[kMaxHooks];
};

PassState& state()
{
    thread_local PassState s;
    return s;
}

} // namespace

Scope::Scope()
{
    ++state().depth;
}

Scope::~Scope()
{
    PassState& s = state();
    if (--s.depth > 0) {
        return;
    }
    // A hook may store again (and so give itself once more) or run a pass
    // of its own: it runs on what was held, with the pass's list emptied
    // first.
    std::weak_ptr<Hook> held[kMaxHooks];
    const int n = s.count;
    for (int i = 0; i < n; ++i) {
        held[i] = std::move(s.hooks[i]);
        s.hooks[i].reset();
    }
    s.count = 0;
    for (int i = 0; i < n; ++i) {
        if (std::shared_ptr<Hook> hook = held[i].lock()) {
            hook->passEnded();
        }
    }
}

bool inPass()
{
    return state().depth > 0;
}

bool atPassEnd(const std::shared_ptr<Hook>& hook)
{
    PassState& s = state();
    if (s.depth <= 0 || !hook) {
        return false;
    }
    for (int i = 0; i < s.count; ++i) {
        if (!s.hooks[i].owner_before(hook) && !hook.owner_before(s.hooks[i])) {
            return true;
        }
    }
    if (s.count >= kMaxHooks) {
        return false;
    }
    s.hooks[s.count++] = hook;
    return true;
}

} // namespace threadpass
