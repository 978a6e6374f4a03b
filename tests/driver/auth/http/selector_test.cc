// The listener's readiness wait: descriptors that stay readable are returned in turn, so that one
// kept ready all the time never starves another, whatever their numbers; one closed while watched is
// dropped.
#include "auth/http/selector.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "support/held_descriptors.h"

namespace {

// A pipe whose reading end the selector watches; readable once a byte is written.
struct Pipe {
    Pipe() { EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0); }
    ~Pipe() {
        close(ends[0]);
        close(ends[1]);
    }
    void MakeReadable() const { EXPECT_EQ(write(ends[1], "x", 1), 1); }
    int ends[2] = {-1, -1};
};

// Two pipes watched together: one ready descriptor is returned every time; two that stay ready take
// turns, the lower one no more often than the other.
void ExpectTurns(const Pipe& low, const Pipe& high) {
    ASSERT_LT(low.ends[0], high.ends[0]);
    Selector selector;
    selector.Register(low.ends[0]);
    selector.Register(high.ends[0]);
    const auto select = [&](int times) {
        std::vector<int> returned;
        for (int i = 0; i < times; ++i) returned.push_back(selector.Select(std::chrono::milliseconds(0)));
        return returned;
    };
    EXPECT_EQ(select(1), std::vector<int>({-1}));
    low.MakeReadable();
    EXPECT_EQ(select(2), std::vector<int>({low.ends[0], low.ends[0]}));
    high.MakeReadable();
    EXPECT_EQ(select(4), std::vector<int>({high.ends[0], low.ends[0], high.ends[0], low.ends[0]}));
    selector.Unregister(low.ends[0]);
    EXPECT_EQ(select(2), std::vector<int>({high.ends[0], high.ends[0]}));
}

TEST(Selector, ReadyDescriptorsAreReturnedInTurn) {
    const Pipe low;
    const Pipe high;
    ExpectTurns(low, high);
}

// A watched descriptor closed under the selector is reported by every poll at once (POLLNVAL): it is
// watched no more, and the wait goes on for the others, so that a caller's loop never spins on it.
TEST(Selector, ADescriptorClosedWhileWatchedIsDroppedAndTheWaitGoesOn) {
    const Pipe open;
    int closed[2] = {-1, -1};
    ASSERT_EQ(pipe2(closed, O_CLOEXEC), 0);
    Selector selector;
    selector.Register(closed[0]);
    selector.Register(open.ends[0]);
    close(closed[0]);
    close(closed[1]);
    // The other pipe becomes readable a moment after the wait has begun.
    std::thread writer([&open] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        open.MakeReadable();
    });
    EXPECT_EQ(selector.Select(std::chrono::seconds(15)), open.ends[0]);
    writer.join();
}

// A process may hold more than a thousand descriptors (a server, a pooled application): one numbered
// 1024 or above is watched like any other, in turn with a low one.
TEST(Selector, DescriptorsNumberedAbove1023AreWatchedToo) {
    const Pipe low;
    const quarry_test::HeldDescriptors held(1100);
    if (held.HardLimitTooLow()) GTEST_SKIP() << held.Problem();
    ASSERT_EQ(held.Problem(), "");
    const Pipe high;
    ASSERT_GE(high.ends[0], 1100);
    ExpectTurns(low, high);
}

}  // namespace
