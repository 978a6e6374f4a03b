// NeverDestroyed: the object it holds is built in place from the arguments or a braced list, and is
// still whole when the process has destroyed its statics.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <type_traits>

#include <tav/core/utils/memory/never_destroyed.h>

namespace {

using Tav::Utils::NeverDestroyed;

// Nothing is registered for the process's exit.
static_assert(std::is_trivially_destructible<NeverDestroyed<std::string>>::value, "");
static_assert(std::is_trivially_destructible<NeverDestroyed<std::map<std::string, int>>>::value, "");

TEST(NeverDestroyed, BuildsItsObjectFromArgumentsOrABracedList) {
  static const NeverDestroyed<std::string> text(3, 'x');
  EXPECT_EQ(*text, "xxx");
  EXPECT_EQ(text->size(), 3u);
  static NeverDestroyed<std::map<std::string, int>> table{{{"a", 1}, {"b", 2}}};
  EXPECT_EQ(table->at("b"), 2);
  table.get()["c"] = 3;
  EXPECT_EQ(table->size(), 3u);
}

// A static destroyed at exit after the NeverDestroyed one was built (so before it, were it
// destroyed) still reads it, and its object's destructor never runs.
TEST(NeverDestroyedDeathTest, ItsObjectOutlivesEveryStaticDestructor) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Loud {
    std::string text = std::string(40, 'k');
    ~Loud() { std::fputs("the object was destroyed\n", stderr); }
  };
  EXPECT_EXIT(
      {
        static NeverDestroyed<Loud> kept;
        static struct Reader {
          ~Reader() {
            if (kept->text != std::string(40, 'k')) std::fputs("the object was changed\n", stderr);
          }
        } reader;
        (void)reader;
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
