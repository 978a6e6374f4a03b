// The callback listener's socket: an accepted connection whose number the application closed by mistake
// and took again for a socket of its own writes nothing into that socket and leaves it open.
#include "auth/http/socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

// The inode the descriptor holds, 0 when it is closed.
ino_t InodeOf(int fd) {
    struct stat status {};
    return fstat(fd, &status) == 0 ? status.st_ino : 0;
}

// The connection (one end of a socketpair, taken as the listener takes what accept returns) records its
// socket; then the application's double close frees the number and its next socket, the end of another
// pair, takes it. The reply the listener would send there is not sent, and the connection's close
// forgets the number without closing it.
TEST(Socket, AConnectionLeavesItsNumberToTheApplicationsSocketThatTookIt) {
    int connection[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, connection), 0);
    Socket accepted(connection[0]);
    int application[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, application), 0);
    const int number = connection[0];
    ASSERT_EQ(dup3(application[0], number, O_CLOEXEC), number);

    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(accepted.Send(reply.data(), static_cast<int>(reply.size()), 0), -1);
    char buffer[512];
    const ssize_t written = recv(application[1], buffer, sizeof buffer, MSG_DONTWAIT);
    EXPECT_LT(written, 0) << "the connection wrote into the application's socket: \""
                          << std::string(buffer, static_cast<size_t>(std::max<ssize_t>(written, 0))) << "\"";

    EXPECT_FALSE(accepted.Close());
    EXPECT_EQ(accepted.Descriptor(), -1);
    const ino_t held = InodeOf(number);
    EXPECT_EQ(held, InodeOf(application[0])) << "descriptor " << number << " closed by the connection's Close";
    if (held != 0) close(number);
    close(connection[1]);
    close(application[0]);
    close(application[1]);
}

}  // namespace
