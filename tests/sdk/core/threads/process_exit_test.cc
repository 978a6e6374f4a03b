// The process's exit as the SDK's network work sees it (tav/core/utils/process_exit.h): the sockets
// opened through it are shut down when the exit begins and no other (a descriptor closed through it
// is forgotten, so the number another socket takes later is left alone), no socket opens after, and
// a wait in SleepFor ends; a child forked after the exit began has an exit of its own, not begun. Each
// case runs in a child process of its own: the exit, once begun, lasts to the process's end.
#include <tav/core/utils/process_exit.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "support/loopback_port.h"
#include "support/reap.h"

namespace {

namespace ProcessExit = Tav::Utils::ProcessExit;

// A loopback listener and a connection to it through ProcessExit::OpenSocket; the listener's end
// of the connection is kept open.
struct Connected {
  int tracked = -1;
  int peer = -1;
};

Connected ConnectTracked(int listener, const sockaddr_in& address) {
  Connected connected;
  connected.tracked = ProcessExit::OpenSocket(AF_INET, SOCK_STREAM, 0);
  if (connected.tracked < 0 ||
      connect(connected.tracked, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return connected;
  }
  connected.peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  return connected;
}

// True when a byte sent on `from` arrives on `to`.
bool Carries(int from, int to) {
  const char sent = 'x';
  char received = 0;
  return send(from, &sent, 1, MSG_NOSIGNAL) == 1 && recv(to, &received, 1, 0) == 1 && received == sent;
}

TEST(ProcessExitDeathTest, TheExitShutsItsOwnSocketsOnlyAndOpensNoMore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int port = 0;
        const int listener = quarry_test::ListenOnLoopback(8, &port);
        if (listener < 0) {
          std::fprintf(stderr, "no listener\n");
          std::_Exit(1);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        const Connected open = ConnectTracked(listener, address);
        const Connected closed = ConnectTracked(listener, address);
        ProcessExit::CloseSocket(closed.tracked);
        // The application's own pair takes the number just closed.
        int own[2];
        own[0] = own[1] = -1;
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, own);
        const bool reused = own[0] == closed.tracked || own[1] == closed.tracked;

        ProcessExit::Begin();
        const bool openShut = !Carries(open.tracked, open.peer);
        const bool ownCarries = Carries(own[0], own[1]) && Carries(own[1], own[0]);
        errno = 0;
        const int late = ProcessExit::OpenSocket(AF_INET, SOCK_STREAM, 0);
        const bool refused = late == -1 && errno == ECANCELED;
        std::fprintf(stderr, "reused: %d; tracked socket shut: %d; own sockets carry: %d; opened after: %s\n", reused,
                     openShut, ownCarries, refused ? "refused" : "not refused");
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      ::testing::HasSubstr("reused: 1; tracked socket shut: 1; own sockets carry: 1; opened after: refused"));
}

TEST(ProcessExitDeathTest, TheExitEndsEveryWaitInSleepFor) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::promise<bool> woke;
        std::future<bool> answer = woke.get_future();
        std::thread([&woke] { woke.set_value(ProcessExit::SleepFor(std::chrono::minutes(1))); }).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ProcessExit::Begin();
        const bool ended = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        std::fprintf(stderr, "the wait ended: %d, saying the exit began: %d; a later wait says so at once: %d\n", ended,
                     ended && answer.get(), ended && ProcessExit::SleepFor(std::chrono::minutes(1)));
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      ::testing::HasSubstr("the wait ended: 1, saying the exit began: 1; a later wait says so at once: 1"));
}

// A child forked after its parent's exit began (here by the thread that began it, as an exit handler
// that forks would) starts with an exit of its own not begun: its waits sleep their time, and its own
// Begin begins it on its own thread. The parent's exit stays begun.
TEST(ProcessExitDeathTest, AChildForkedAfterTheExitBeganHasAnExitOfItsOwn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ProcessExit::WatchForks();
        ProcessExit::Begin();
        const pid_t pid = fork();
        if (pid == 0) {
          const bool begun = ProcessExit::HasBegun();
          const bool exiting = ProcessExit::OnExitingThread();
          const bool waitEnded = ProcessExit::SleepFor(std::chrono::milliseconds(1));
          ProcessExit::Begin();
          std::fprintf(stderr,
                       "child: begun %d, exiting thread %d, a wait ended by the exit %d; after its Begin: %d %d\n",
                       begun, exiting, waitEnded, ProcessExit::HasBegun(), ProcessExit::OnExitingThread());
          std::fflush(stderr);
          std::_Exit(0);
        }
        const quarry_test::ChildEnd end = quarry_test::ReapWithin(pid, std::chrono::seconds(10));
        std::fprintf(stderr, "child ended: %d; parent: begun %d\n",
                     end.kind == quarry_test::ChildEnd::kExited && end.code == 0, ProcessExit::HasBegun());
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      ::testing::AllOf(
          ::testing::HasSubstr("child: begun 0, exiting thread 0, a wait ended by the exit 0; after its Begin: 1 1"),
          ::testing::HasSubstr("child ended: 1; parent: begun 1")));
}

}  // namespace
