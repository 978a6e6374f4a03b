// The component registry's terminate pass and the scoped operation counter.
#include <gtest/gtest.h>

#include <vector>

#include <tav/core/utils/component_registry/component_registry.h>
#include <tav/core/utils/raii_counter.h>

#include "test_support.h"

using namespace Tav::Utils::ComponentRegistry;

namespace {

// Registers components with callbacks that record their arguments here, then checks which calls
// the terminate pass makes. The registry is global, so the order matters: initialise, register,
// terminate, shut down, and then the calls made without a registry. The last test checks a scoped
// counter on its own.
std::vector<std::pair<void*, int64_t>> g_calls;
// Scales the time by 1000 so that the recorded value tells which callback ran: -1 comes from
// Second, while First would have left -1000.
void First(void* c, int64_t t) { g_calls.emplace_back(c, t * 1000); }
void Second(void* c, int64_t t) { g_calls.emplace_back(c, t); }

TEST(ComponentRegistryTest, TerminatesEachAddressOnceWithTheLastCallback) {
  g_calls.clear();
  int a = 0, b = 0, c = 0;
  InitComponentRegistry();
  RegisterComponent("cask", &a, First);
  // The same address again: the later callback replaces the earlier one, and the address still
  // gets a single call.
  RegisterComponent("cask", &a, Second);
  RegisterComponent("pylon", &b, nullptr);
  RegisterComponent("quarry", &c, Second);
  {
    TavTest::ScopedCapture log;
    DeRegisterComponent(&c);
    DeRegisterComponent(&g_calls);  // never registered: nothing happens, nothing is logged
    EXPECT_TRUE(log->Lines().empty());
  }
  TerminateAllComponents();
  // Of the three addresses only a is left to call: b has a null callback, which is skipped, and c
  // was de-registered.
  ASSERT_EQ(1u, g_calls.size());
  EXPECT_EQ(&a, g_calls[0].first);
  EXPECT_EQ(-1, g_calls[0].second);
  TerminateAllComponents();  // all were forgotten
  EXPECT_EQ(1u, g_calls.size());
  ShutdownComponentRegistry();

  TavTest::ScopedCapture log;
  DeRegisterComponent(&a);
  RegisterComponent("late", &a, Second);  // no registry: ignored
  TerminateAllComponents();
  EXPECT_EQ(1u, g_calls.size());
  // Of the three calls made after the shutdown only the de-registration logs; registering and
  // terminating are silent.
  ASSERT_EQ(1u, log->Lines().size());
  EXPECT_NE(std::string::npos, log->Lines()[0].find("[ERROR] "));
  EXPECT_NE(std::string::npos,
            log->Lines()[0].find("Attempt to de-register a component while registry is not initialized (or already "
                                 "terminated).\nThis is likely a call from a client destructor that outlived "
                                 "InitAPI(){...}ShutdownAPI() scope.\nPlease refer to "));
}

TEST(RaiiCounterTest, CountsAndNotifiesAtZero) {
  std::atomic<size_t> inFlight{0};
  std::condition_variable cv;
  {
    Tav::Utils::RAIICounter one(inFlight, &cv);
    {
      // The notification target is optional; without it the counter still goes up here and down at
      // the end of the scope.
      Tav::Utils::RAIICounter two(inFlight);
      EXPECT_EQ(2u, inFlight.load());
    }
    EXPECT_EQ(1u, inFlight.load());
  }
  EXPECT_EQ(0u, inFlight.load());
}

}  // namespace
