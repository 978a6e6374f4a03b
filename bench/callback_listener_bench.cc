// bench-deps: quarry_driver
// How long a browser sign-in's callback takes from the browser's connection to
// the listener's answer: a listener is started, one GET callback is sent over
// loopback and the whole reply read (the connection stays open until the
// listener closes it, as a browser's does). Each iteration is one sign-in's
// callback; a listener that reads a connection for a fixed time, or waits for
// bytes a browser never sends, shows here as seconds per iteration.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "auth/http/web_server.h"

namespace {

// Sends `request` to 127.0.0.1:port and reads until the listener closes; the reply's size.
size_t Exchange(int port, const std::string &request) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size_t size = 0;
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[1024];
        ssize_t n;
        while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)
            size += static_cast<size_t>(n);
    }
    close(fd);
    return size;
}

void BM_BrowserCallback(benchmark::State &state) {
    const std::string request = "GET /quarry?code=c7&state=st4te HTTP/1.1\r\nHost: localhost\r\n\r\n";
    for (auto _ : state) {
        state.PauseTiming();
        auto server = std::make_unique<WEBServer>("st4te", "0", "15");
        server->LaunchServer();
        while (!server->IsListening() && !server->StartFailed())
            std::this_thread::yield();
        if (server->StartFailed()) {
            state.SkipWithError("the listener could not start");
            break;
        }
        state.ResumeTiming();
        const size_t reply = Exchange(server->GetListenPort(), request);
        server->Join();
        if (reply == 0 || server->GetCode() != "c7") {
            state.SkipWithError("the callback was not answered");
            break;
        }
    }
}
BENCHMARK(BM_BrowserCallback)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
