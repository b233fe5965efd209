// A thread's pass runs what was left to it once, as its outermost scope
// ends, and only what is still there; it holds a few hooks and says when it
// takes no more, so that the caller falls back to what it did before.
#include "ThreadPass.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

class CountingHook : public threadpass::Hook
{
public:
    void passEnded() override
    {
        ++runs;
        // A hook given again while it runs is not held: the pass is over.
        givenAgainHeld = threadpass::atPassEnd(self.lock());
    }
    int runs = 0;
    bool givenAgainHeld = true;
    std::weak_ptr<CountingHook> self;
};

std::shared_ptr<CountingHook> makeHook()
{
    auto hook = std::make_shared<CountingHook>();
    hook->self = hook;
    return hook;
}

} // namespace

TEST(ThreadPass, HooksRunOnceWhenTheOutermostPassEnds)
{
    auto hook = makeHook();
    auto gone = makeHook();
    EXPECT_FALSE(threadpass::inPass());
    EXPECT_FALSE(threadpass::atPassEnd(hook)) << "outside a pass nothing is held";
    {
        threadpass::Scope outer;
        EXPECT_TRUE(threadpass::inPass());
        EXPECT_TRUE(threadpass::atPassEnd(hook));
        EXPECT_TRUE(threadpass::atPassEnd(gone));
        {
            threadpass::Scope inner;
            EXPECT_TRUE(threadpass::atPassEnd(hook)) << "held once, however often given";
        }
        EXPECT_EQ(hook->runs, 0) << "an inner scope's end is not the pass's";
        std::weak_ptr<CountingHook> watch = gone;
        gone.reset();
        EXPECT_TRUE(watch.expired()) << "the pass holds its hooks weakly";
    }
    EXPECT_FALSE(threadpass::inPass());
    EXPECT_EQ(hook->runs, 1);
    EXPECT_FALSE(hook->givenAgainHeld);
    {
        threadpass::Scope next;
    }
    EXPECT_EQ(hook->runs, 1) << "a later pass runs only what it was given";
}

TEST(ThreadPass, APassHoldsABoundedNumberOfHooks)
{
    std::vector<std::shared_ptr<CountingHook>> hooks;
    for (int i = 0; i <= threadpass::kMaxHooks; ++i) {
        hooks.push_back(makeHook());
    }
    {
        threadpass::Scope pass;
        for (int i = 0; i < threadpass::kMaxHooks; ++i) {
            EXPECT_TRUE(threadpass::atPassEnd(hooks[i])) << i;
        }
        EXPECT_FALSE(threadpass::atPassEnd(hooks.back())) << "one more than the pass holds";
        EXPECT_TRUE(threadpass::atPassEnd(hooks.front())) << "one already held still is";
    }
    for (int i = 0; i < threadpass::kMaxHooks; ++i) {
        EXPECT_EQ(hooks[i]->runs, 1) << i;
    }
    EXPECT_EQ(hooks.back()->runs, 0);
    {
        threadpass::Scope pass;
        EXPECT_TRUE(threadpass::atPassEnd(hooks.back())) << "the next pass has room again";
    }
    EXPECT_EQ(hooks.back()->runs, 1);
}
