// bench-deps: tav-c-http
// Download of one large body from a local nghttpd (cleartext HTTP/2, prior knowledge) through this
// runtime's HTTP/2 client and through the nghttp command in the same run; prints both rates and their
// ratio (client / nghttp). Both ask for 2^30 - 1 byte stream windows (nghttp -w 30 -W 30; the client
// through its initial SETTINGS and its automatic connection window).
//   h2_download_bench [--size-mib=N]   (default 256)
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <algorithm>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <tav/common/allocator.h>
#include <tav/http/connection.h>
#include <tav/http/private/h2_frames.h>
#include <tav/http/request_response.h>
#include <tav/io/channel_bootstrap.h>
#include <tav/io/event_loop.h>
#include <tav/io/host_resolver.h>
}

#include "support/loopback_port.h"

// Measures one large HTTP/2 download over loopback, first through the library client and then
// through the nghttp command, and prints the ratio of the two rates. main reads the size, has
// StartServer write the file and start nghttpd on a port the kernel picks, runs both benchmarks
// and stops the server. The file-level globals link the steps: size and port must be set before a
// benchmark runs, and RateReporter leaves the two rates there for the closing line. The client's
// callbacks arrive on another thread and hand their results over through a Sync.
extern char **environ;

namespace {

// Sets both the length of the served file and the byte count the benchmarks expect, so it must not
// change once StartServer has run.
size_t g_size_mib = 256;
std::string g_dir;
int g_port = 0;
pid_t g_server = -1;
// In units of 10^6 bytes per second; 0 means that no rate was reported, and main then leaves out
// the ratio.
double g_client_rate = 0;
double g_nghttp_rate = 0;

// Looks the program up on PATH and sends its output to /dev/null, so that it does not mix with the
// benchmark table. Returns -1 if it could not be started; otherwise the child is left for the
// caller to reap.
pid_t Spawn(const std::vector<std::string> &argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    // posix_spawnp finds the end of the argument list by this null pointer.
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Finds the port by matching the socket inodes among the process's open descriptors against the
// listening sockets in its /proc TCP table. Returns 0 while nothing is listening yet or when the
// descriptors cannot be read, which lets StartServer simply poll it.
int FindListeningPort(pid_t pid) {
    std::vector<std::string> inodes;
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(fd_dir.c_str());
    if (!dir)
        return 0;
    while (dirent *entry = readdir(dir)) {
        char target[256] = {};
        std::string path = fd_dir + "/" + entry->d_name;
        // readlink writes no terminator; the zeroed buffer and the size less one supply it.
        if (readlink(path.c_str(), target, sizeof(target) - 1) > 0 && strncmp(target, "socket:[", 8) == 0) {
            // Keeps just the inode: "socket:[12345]" has 14 characters, so 14 - 9 = 5 are taken
            // from offset 8, giving "12345".
            inodes.push_back(std::string(target + 8, strlen(target) - 9));
        }
    }
    closedir(dir);
    std::ifstream tcp("/proc/" + std::to_string(pid) + "/net/tcp");
    std::string line;
    // The first line holds the column titles.
    std::getline(tcp, line);
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, st, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> st >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        // 0A is the listening state. The table covers the whole network namespace, so the inode
        // test is what rules out other processes' listeners.
        if (st == "0A" && std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) {
            // The address is hexadecimal, as in "0100007F:1F90", where 1F90 gives port 8080.
            return static_cast<int>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
        }
    }
    return 0;
}

// Returns false as soon as a step fails and leaves what it has made so far in place; main calls
// StopServer in that case too.
bool StartServer() {
    char pattern[] = "/tmp/tav_h2_bench_XXXXXX";
    if (!mkdtemp(pattern))
        return false;
    g_dir = pattern;
    mkdir((g_dir + "/www").c_str(), 0755);
    {
        int fd = open((g_dir + "/www/big.bin").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>(i * 31);
        for (size_t i = 0; i < g_size_mib; ++i) {
            // A short write counts as failure, since the client benchmark later insists on the
            // exact length.
            if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
                return false;
        }
        close(fd);
    }
    g_server = Spawn({"nghttpd", "--no-tls", "-a", "127.0.0.1", "-d", g_dir + "/www", "0"});
    // Waits up to 400 * 25 ms = 10 s for the server to listen.
    for (int i = 0; i < 400 && g_port == 0; ++i) {
        g_port = FindListeningPort(g_server);
        if (g_port == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return g_port != 0 && quarry_test::LoopbackPortAccepts(g_port);
}

void StopServer() {
    // With no server started the pid is -1, and kill(-1) would signal every process this user may
    // signal.
    if (g_server > 0) {
        kill(g_server, SIGTERM);
        // Reaps the server, so it has ended before its directory is removed.
        waitpid(g_server, nullptr, 0);
    }
    Spawn({"rm", "-rf", g_dir});
}

// Passes results from the client's callbacks to the benchmark thread. One instance serves the
// connection (connection, shut) and a fresh one each download (bytes); both use done and error.
struct Sync {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    int error = 0;
    size_t bytes = 0;
    tav_http_connection *connection = nullptr;
    bool shut = false;
};

// Opens one connection ahead of the timed loop and reuses it, so the measured time covers requests
// and transfers but not connecting.
void BM_TavClient(benchmark::State &state) {
    tav_allocator *alloc = tav_default_allocator();
    tav_event_loop_group *elg = tav_event_loop_group_new_default(alloc, 1, nullptr);
    tav_host_resolver_default_options resolver_options{};
    resolver_options.max_entries = 8;
    resolver_options.event_loop_group = elg;
    tav_host_resolver *resolver = tav_host_resolver_new_default(alloc, &resolver_options);
    tav_client_bootstrap_options bootstrap_options{};
    bootstrap_options.event_loop_group = elg;
    bootstrap_options.host_resolver = resolver;
    tav_client_bootstrap *bootstrap = tav_client_bootstrap_new(alloc, &bootstrap_options);

    Sync sync;
    tav_socket_options socket_options{};
    socket_options.type = TAV_SOCKET_STREAM;
    socket_options.domain = TAV_SOCKET_IPV4;
    socket_options.connect_timeout_ms = 10000;
    tav_http_client_connection_options options{};
    options.self_size = sizeof options;
    options.allocator = alloc;
    options.bootstrap = bootstrap;
    options.host_name = tav_byte_cursor_from_c_str("127.0.0.1");
    options.port = static_cast<uint32_t>(g_port);
    options.socket_options = &socket_options;
    options.prior_knowledge_http2 = true;
    // 2^30 - 1 is 1073741823 bytes, so the default body of 268435456 bytes fits into a stream's
    // initial window; from 1024 MiB on, a download needs window updates to finish.
    const tav_http2_setting settings[] = {{TAV_HTTP2_SETTINGS_INITIAL_WINDOW_SIZE, (1u << 30) - 1}};
    tav_http2_connection_options h2_options{};
    h2_options.initial_settings_array = settings;
    h2_options.num_initial_settings = 1;
    options.http2_options = &h2_options;
    options.user_data = &sync;
    options.on_setup = [](tav_http_connection *connection, int error, void *ud) {
        auto *s = static_cast<Sync *>(ud);
        std::lock_guard<std::mutex> g(s->mutex);
        s->connection = connection;
        s->error = error;
        s->done = true;
        s->cv.notify_all();
    };
    options.on_shutdown = [](tav_http_connection *, int, void *ud) {
        auto *s = static_cast<Sync *>(ud);
        std::lock_guard<std::mutex> g(s->mutex);
        s->shut = true;
        s->cv.notify_all();
    };
    tav_http_client_connect(&options);
    {
        std::unique_lock<std::mutex> g(sync.mutex);
        // The predicate covers a callback that ran before this wait began, as well as spurious
        // wakeups.
        sync.cv.wait(g, [&] { return sync.done; });
    }
    if (!sync.connection || tav_http_connection_get_version(sync.connection) != TAV_HTTP_VERSION_2) {
        state.SkipWithError("connect failed");
        return;
    }
    tav_http_message *request = tav_http_message_new_request(alloc);
    tav_http_message_set_request_method(request, tav_byte_cursor_from_c_str("GET"));
    tav_http_message_set_request_path(request, tav_byte_cursor_from_c_str("/big.bin"));
    tav_http_headers_add(
        tav_http_message_get_headers(request),
        tav_byte_cursor_from_c_str("Host"),
        tav_byte_cursor_from_c_str("127.0.0.1"));

    size_t total = 0;
    for (auto _ : state) {
        Sync exchange;
        tav_http_make_request_options request_options{};
        request_options.self_size = sizeof request_options;
        request_options.request = request;
        request_options.user_data = &exchange;
        request_options.on_response_body = [](tav_http_stream *, const tav_byte_cursor *data, void *ud) {
            // Counts the bytes without the lock or a look at their content; the benchmark thread
            // reads the sum after it has seen done under the mutex.
            static_cast<Sync *>(ud)->bytes += data->len;
            return 0;
        };
        request_options.on_complete = [](tav_http_stream *, int error, void *ud) {
            auto *s = static_cast<Sync *>(ud);
            std::lock_guard<std::mutex> g(s->mutex);
            s->error = error;
            s->done = true;
            // Notifying with the lock held matters: the waiting thread cannot leave its wait, and
            // destroy this stack object, until the lock is released.
            s->cv.notify_all();
        };
        tav_http_stream *stream = tav_http_connection_make_request(sync.connection, &request_options);
        tav_http_stream_activate(stream);
        {
            std::unique_lock<std::mutex> g(exchange.mutex);
            exchange.cv.wait(g, [&] { return exchange.done; });
        }
        tav_http_stream_release(stream);
        // The shift binds tighter than the comparison: 256 << 20 is 268435456 bytes. A truncated
        // body thus fails the run even without an error code.
        if (exchange.error || exchange.bytes != g_size_mib << 20) {
            state.SkipWithError("download failed");
            break;
        }
        total += exchange.bytes;
    }
    state.SetBytesProcessed(static_cast<int64_t>(total));
    tav_http_message_release(request);
    tav_http_connection_release(sync.connection);
    {
        std::unique_lock<std::mutex> g(sync.mutex);
        // The shutdown callback writes to sync, which lives on this stack, so the function must
        // not return before it has run. The bootstrap, resolver and event loops are released after
        // that, in reverse order of creation.
        sync.cv.wait(g, [&] { return sync.shut; });
    }
    tav_client_bootstrap_release(bootstrap);
    tav_host_resolver_release(resolver);
    tav_event_loop_group_release(elg);
}

// Each iteration runs a whole nghttp process, so its start and its connection are timed as well,
// unlike in the client benchmark. The bytes are not counted here: exit status 0 is taken as one
// full download.
void BM_Nghttp(benchmark::State &state) {
    const std::string url = "http://127.0.0.1:" + std::to_string(g_port) + "/big.bin";
    size_t total = 0;
    for (auto _ : state) {
        // -n makes nghttp discard the body, so no file writing enters the timing.
        pid_t pid = Spawn({"nghttp", "-n", "-w", "30", "-W", "30", url});
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("nghttp failed");
            break;
        }
        total += g_size_mib << 20;
    }
    state.SetBytesProcessed(static_cast<int64_t>(total));
}

// Picks the two rates out of the results as they are reported, then lets the base class print its
// usual table.
class RateReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &run : runs) {
            // SetBytesProcessed is what produces this counter; a run without it leaves the stored
            // rate unchanged.
            auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end())
                continue;
            double mb_per_s = it->second.value / 1e6;
            // Compares the prefix, because the library appends settings such as the minimum time
            // to the name. With several matching runs the last one counts.
            if (run.benchmark_name().find("BM_TavClient") == 0)
                g_client_rate = mb_per_s;
            if (run.benchmark_name().find("BM_Nghttp") == 0)
                g_nghttp_rate = mb_per_s;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

// Real time is needed because the transfer happens in other threads and processes, so this
// thread's CPU time would give a far too high rate.
BENCHMARK(BM_TavClient)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_Nghttp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        // Read before StartServer, which writes the file at this size.
        if (strncmp(argv[i], "--size-mib=", 11) == 0)
            g_size_mib = static_cast<size_t>(atoi(argv[i] + 11));
    }
    benchmark::Initialize(&argc, argv);
    tav_http_library_init(tav_default_allocator());
    if (!StartServer()) {
        fprintf(stderr, "nghttpd could not be started\n");
        StopServer();
        return 1;
    }
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    StopServer();
    tav_http_library_clean_up();
    // A benchmark that was filtered out leaves its rate at 0, which would make the ratio
    // meaningless or divide by zero.
    if (g_client_rate > 0 && g_nghttp_rate > 0) {
        printf(
            "HTTP/2 download of %zu MiB: client %.1f MB/s, nghttp %.1f MB/s, ratio %.2f\n",
            g_size_mib,
            g_client_rate,
            g_nghttp_rate,
            g_client_rate / g_nghttp_rate);
    }
    return 0;
}
