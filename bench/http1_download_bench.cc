// bench-deps: tav-c-http
// Download of one large body from a local nginx through this runtime's HTTP/1.1 client and through
// the curl command in the same run; prints both rates and their ratio (client / curl).
//   http1_download_bench [--size-mib=N]   (default 256)
#include <benchmark/benchmark.h>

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
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <tav/common/allocator.h>
#include <tav/http/connection.h>
#include <tav/http/request_response.h>
#include <tav/io/channel_bootstrap.h>
#include <tav/io/event_loop.h>
#include <tav/io/host_resolver.h>
}

#include "support/loopback_port.h"

// Times fetching one generated file from a private nginx, by the library client and by curl. main
// starts the server, which fixes the directory and port that both benchmarks rely on, then runs
// them through a reporter that saves each rate in a global for the closing ratio. The client
// benchmark keeps one connection open across its iterations and learns of progress through
// callbacks that fill a Sync, whereas a curl iteration pays for a new process and a new
// connection.
extern char **environ;

namespace {

// Has to be final before StartNginx runs: the file is written with this size, and the client
// compares its byte count against it.
size_t g_size_mib = 256;
std::string g_dir;
int g_port = 0;
pid_t g_nginx = -1;
double g_client_rate = 0;
double g_curl_rate = 0;

// Starts a program found on PATH with its output discarded and returns without waiting for it; the
// result is -1 when it could not be started. The caller reaps the child.
pid_t Spawn(const std::vector<std::string> &argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    // The argument array ends at a null pointer, as the exec family requires.
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

bool StartNginx() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char pattern[] = "/tmp/tav_http_bench_XXXXXX";
    if (!mkdtemp(pattern))
        return false;
    g_dir = pattern;
    mkdir((g_dir + "/www").c_str(), 0755);
    {
        int fd = open((g_dir + "/www/big.bin").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        // One block is 1 MiB, so writing it g_size_mib times gives 256 * 1048576 = 268435456 bytes
        // at the default size.
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>(i * 31);
        for (size_t i = 0; i < g_size_mib; ++i) {
            if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
                return false;
        }
        close(fd);
    }
    // Another process can take the chosen port before nginx binds it, so a failed start is tried
    // again with a new port and a rewritten configuration.
    for (int attempt = 0; attempt < 5; ++attempt) {
        g_port = quarry_test::FreeLoopbackPort();
        std::ofstream conf(g_dir + "/nginx.conf");
        // With the daemon and master process off, nginx stays the very process that was spawned,
        // so g_nginx is the right pid to signal and reap. The temporary paths keep its working
        // files under g_dir.
        conf << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << g_dir << "/nginx.pid;\nerror_log "
             << g_dir
             << "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n  sendfile on;\n  "
                "client_body_temp_path "
             << g_dir << "/body;\n  proxy_temp_path " << g_dir << "/proxy;\n  fastcgi_temp_path " << g_dir
             << "/fcgi;\n  uwsgi_temp_path " << g_dir << "/uwsgi;\n  scgi_temp_path " << g_dir
             << "/scgi;\n  keepalive_requests 100000;\n  server {\n    listen 127.0.0.1:" << g_port << ";\n    root "
             << g_dir << "/www;\n  }\n}\n";
        // Closing flushes the text to disk before nginx starts to read it.
        conf.close();
        g_nginx = Spawn({"nginx", "-p", g_dir, "-c", g_dir + "/nginx.conf"});
        if (quarry_test::WaitForPort(g_port))
            return true;
        if (g_nginx > 0) {
            kill(g_nginx, SIGTERM);
            waitpid(g_nginx, nullptr, 0);
        }
    }
    return false;
}

void StopNginx() {
    // The guard matters because kill with pid -1 would signal every process this user may signal.
    if (g_nginx > 0) {
        kill(g_nginx, SIGTERM);
        waitpid(g_nginx, nullptr, 0);
    }
    Spawn({"rm", "-rf", g_dir});
}

// Hands results from the library's callbacks to the waiting benchmark thread. One instance follows
// the connection, using connection and shut, and a separate one follows each download, using
// bytes; done and error serve both.
struct Sync {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    int error = 0;
    // Added to without the mutex; the benchmark thread reads it only after it has seen done under
    // the mutex.
    size_t bytes = 0;
    tav_http_connection *connection = nullptr;
    bool shut = false;
};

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
        // The predicate also covers a callback that ran before this wait began; its notification
        // alone would be lost.
        sync.cv.wait(g, [&] { return sync.done; });
    }
    if (!sync.connection) {
        state.SkipWithError("connect failed");
        return;
    }
    tav_http_message *request = tav_http_message_new_request(alloc);
    tav_http_message_set_request_method(request, tav_byte_cursor_from_c_str("GET"));
    tav_http_message_set_request_path(request, tav_byte_cursor_from_c_str("/big.bin"));
    // HTTP/1.1 requires a Host header. The request is built once and used again for each download.
    tav_http_headers_add(
        tav_http_message_get_headers(request),
        tav_byte_cursor_from_c_str("Host"),
        tav_byte_cursor_from_c_str("127.0.0.1"));

    size_t total = 0;
    for (auto _ : state) {
        // A new Sync per iteration starts with done false and bytes 0, so nothing carries over
        // from the previous download.
        Sync exchange;
        tav_http_make_request_options request_options{};
        request_options.self_size = sizeof request_options;
        request_options.request = request;
        request_options.user_data = &exchange;
        request_options.on_response_body = [](tav_http_stream *, const tav_byte_cursor *data, void *ud) {
            // The body is counted and dropped, much as curl writes it to /dev/null.
            static_cast<Sync *>(ud)->bytes += data->len;
            return 0;
        };
        request_options.on_complete = [](tav_http_stream *, int error, void *ud) {
            auto *s = static_cast<Sync *>(ud);
            std::lock_guard<std::mutex> g(s->mutex);
            s->error = error;
            s->done = true;
            // Notifying with the mutex held keeps the waiter from leaving wait() and destroying
            // this stack-allocated Sync while the condition variable is still in use.
            s->cv.notify_all();
        };
        tav_http_stream *stream = tav_http_connection_make_request(sync.connection, &request_options);
        tav_http_stream_activate(stream);
        {
            std::unique_lock<std::mutex> g(exchange.mutex);
            exchange.cv.wait(g, [&] { return exchange.done; });
        }
        tav_http_stream_release(stream);
        // The shift binds tighter than the comparison, so bytes is checked against g_size_mib *
        // 1048576; a short body fails the run even without an error code.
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
        // not return before that callback has run.
        sync.cv.wait(g, [&] { return sync.shut; });
    }
    tav_client_bootstrap_release(bootstrap);
    tav_host_resolver_release(resolver);
    tav_event_loop_group_release(elg);
}

void BM_Curl(benchmark::State &state) {
    const std::string url = "http://127.0.0.1:" + std::to_string(g_port) + "/big.bin";
    size_t total = 0;
    for (auto _ : state) {
        pid_t pid = Spawn({"curl", "-s", "-o", "/dev/null", url});
        int status = 0;
        waitpid(pid, &status, 0);
        // Rejects a curl that was killed by a signal as well as one that exited with an error.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("curl failed");
            break;
        }
        // curl reports no byte count here, so a zero exit status is taken as one whole file.
        total += g_size_mib << 20;
    }
    state.SetBytesProcessed(static_cast<int64_t>(total));
}

class RateReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &run : runs) {
            // SetBytesProcessed produces this counter. A run without it leaves the saved rate as
            // it was, and a rate still at 0 makes main omit the ratio.
            auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end())
                continue;
            // Decimal megabytes, unlike the MiB of the file size: 268435456 bytes in 0.25 s is
            // about 1073.7 MB/s.
            double mb_per_s = it->second.value / 1e6;
            // Matches a prefix because the library appends settings such as the minimum time to
            // the run name.
            if (run.benchmark_name().find("BM_TavClient") == 0)
                g_client_rate = mb_per_s;
            if (run.benchmark_name().find("BM_Curl") == 0)
                g_curl_rate = mb_per_s;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

// Wall time is used because the transfer happens on an event loop thread and in other processes,
// which this thread's CPU time would miss.
BENCHMARK(BM_TavClient)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_Curl)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        // The 11 is the length of the prefix, so the number starts right after the equals sign.
        // The flag stays in argv, where Initialize leaves what it does not recognise.
        if (strncmp(argv[i], "--size-mib=", 11) == 0)
            g_size_mib = static_cast<size_t>(atoi(argv[i] + 11));
    }
    benchmark::Initialize(&argc, argv);
    tav_http_library_init(tav_default_allocator());
    if (!StartNginx()) {
        fprintf(stderr, "nginx could not be started\n");
        return 1;
    }
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    StopNginx();
    tav_http_library_clean_up();
    // Either rate can be 0, for instance when a filter selects one benchmark, and the division
    // needs a nonzero curl rate.
    if (g_client_rate > 0 && g_curl_rate > 0) {
        printf(
            "download of %zu MiB: client %.1f MB/s, curl %.1f MB/s, ratio %.2f\n",
            g_size_mib,
            g_client_rate,
            g_curl_rate,
            g_client_rate / g_curl_rate);
    }
    return 0;
}
