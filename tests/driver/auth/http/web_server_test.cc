// The loopback callback listener and its request parser: request lines, queries, headers and form
// bodies accepted or refused; the listener's pages over raw sockets and curl, each with the length of
// the page the client read; callbacks without this sign-in's state refused; time-outs and a port
// already taken; a connection that sends its request a byte at a time dropped at its deadline or when
// the listener is destroyed; connections kept coming on one loopback address while the callback
// waits on the other; a callback that finds no descriptor left; listening descriptors closed by the
// application and their numbers taken by a file or by a listening socket of its own, and an accepted
// connection's number taken by a socket of its own.
#include "auth/http/web_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "auth/http/parser.h"
#include "driver/trace_log.h"
#include "logger.h"
#include "support/bounded_wait.h"
#include "support/loopback_dripper.h"
#include "support/loopback_port.h"
#include "support/temp_dir.h"

namespace {

struct ParseCase {
    const char* what;
    std::string request;
    int result;
    const char* code;  // RetrieveAuthCode("s")
    const char* saml;
};

std::string Post(const std::string& body, const std::string& type = "application/x-www-form-urlencoded") {
    return "POST /quarry HTTP/1.1\r\nHost: 127.0.0.1:7890\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(CallbackParser, RequestsAreAcceptedOrRefusedByTheRules) {
    const ParseCase cases[] = {
        {"code flow", "GET /quarry?code=abc&state=s HTTP/1.1\r\nHost: x\r\n\r\n", 0, "abc", ""},
        {"sub-path, encoded code", "GET /quarry/callback?code=a%2Bb&state=s HTTP/1.1\r\n", 0, "a+b", ""},
        {"prefix only", "GET /quarryx?code=1&state=s HTTP/1.1\r\n", 0, "1", ""},
        {"wrong state", "GET /quarry?code=abc&state=t HTTP/1.1\r\n", 0, "", ""},
        {"first value kept, trailing flag ignored", "GET /quarry?code=1&code=2&state=s&flag HTTP/1.1\r\n", 0, "1", ""},
        {"trailing ampersand", "GET /quarry?state=s&code=1& HTTP/1.1\r\n", 0, "1", ""},
        {"ampersand before the next equals sign", "GET /quarry?code=1&flag&state=s HTTP/1.1\r\n", 1, "", ""},
        {"path elsewhere", "GET /other/quarry?code=1 HTTP/1.1\r\n", 1, "", ""},
        {"favicon", "GET /favicon.ico HTTP/1.1\r\n", 1, "", ""},
        {"lower-case method", "get /quarry?code=1&state=s HTTP/1.1\r\n", 1, "", ""},
        {"PUT", "PUT /quarry?code=1&state=s HTTP/1.1\r\n", 1, "", ""},
        {"HTTP/1.0", "GET /quarry?code=1&state=s HTTP/1.0\r\n", 1, "", ""},
        {"four words", "GET /quarry?code=1&state=s HTTP/1.1 x\r\n", 1, "", ""},
        {"no query waits for a body", "GET /quarry HTTP/1.1\r\nHost: x\r\n\r\n", 1, "", ""},
        {"SAML post", Post("SAMLResponse=PHNh%2B&RelayState=s"), 0, "", "PHNh%2B"},
        {"charset in the content type", Post("SAMLResponse=x", "application/x-www-form-urlencoded; charset=utf-8"), 1,
         "", ""},
        {"body ending in an ampersand", Post("SAMLResponse=x&"), 1, "", "x"},
        {"empty body", Post(""), 1, "", ""},
        {"body with a line end", Post("SAMLResponse=x\n"), 1, "", ""},
        {"header line without a colon", "POST /quarry HTTP/1.1\r\nBroken\r\n\r\n", 1, "", ""},
        {"line feeds only", "POST /quarry HTTP/1.1\nHost: x\n\n", 1, "", ""},
        {"nothing at all", "", 2, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Parser parser;
        std::istringstream stream(c.request);
        EXPECT_EQ(parser.Parse(stream), c.result);
        EXPECT_EQ(parser.RetrieveAuthCode("s"), c.code);
        EXPECT_EQ(parser.RetrieveSamlResponse(), c.saml);
    }
    // A GET callback is read up to the blank line after its headers (with or without carriage
    // returns), nothing beyond: the listener asks the browser for no more bytes than it sends.
    for (const char* request : {"GET /quarry?code=abc&state=s HTTP/1.1\r\nHost: x\r\n\r\nnot read",
                                "GET /quarry?code=abc&state=s HTTP/1.1\nHost: x\n\nnot read"}) {
        Parser parser;
        std::istringstream stream(request);
        EXPECT_EQ(parser.Parse(stream), 0) << request;
        EXPECT_EQ(parser.RetrieveAuthCode("s"), "abc");
        std::string rest;
        EXPECT_TRUE(std::getline(stream, rest) && rest == "not read") << request << ": left \"" << rest << "\"";
    }
}

TEST(CallbackParser, HeadersAreLimitedTo8192Bytes) {
    // Header lines count with their carriage returns: 48 + 19 bytes for the two content headers, the
    // padding line brings the total to exactly 8192 or to 8193.
    for (const auto& [pad, result] : {std::pair<size_t, int>{8117, 0}, {8118, 1}}) {
        Parser parser;
        std::istringstream stream("POST /quarry HTTP/1.1\r\nX-Pad: " + std::string(pad, 'a') +
                                  "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 14\r\n\r\n"
                                  "SAMLResponse=x");
        EXPECT_EQ(parser.Parse(stream), result) << pad;
    }
    Parser spaced;
    std::istringstream blanks(
        "POST /quarry HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 1 4\r\n\r\nSAMLResponse=x");
    EXPECT_EQ(spaced.Parse(blanks), 0);  // blanks inside values are removed
}

TEST(CallbackParser, CallbackContentsNeverReachTheLog) {
    quarry_driver_test::TraceLog log;
    ASSERT_TRUE(DriverLogger().IsLoggingEnabled());
    for (const std::string& request :
         {std::string("GET /quarry?code=SECRETCODE1&state=s HTTP/1.1\r\n"),
          std::string("GET /elsewhere?code=SECRETCODE2 HTTP/1.1\r\n"), Post("SAMLResponse=SECRETSAML3&RelayState=s"),
          Post("SAMLResponse=SECRETSAML4&")}) {
        Parser parser;
        std::istringstream stream(request);
        parser.Parse(stream);
        parser.RetrieveAuthCode("s");
    }
    const std::string text = log.Text();
    EXPECT_NE(text.find("Parse request line"), std::string::npos);
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
}

// A raw exchange with the listener at 127.0.0.1 (or ::1): the bytes of the reply ("" when none came
// within 15 seconds).
std::string Exchange(int port, const std::string& request, bool v6 = false) {
    const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{15, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_storage address{};
    socklen_t length;
    if (v6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        in6->sin6_addr = in6addr_loopback;
        length = sizeof *in6;
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&address);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(port));
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *in;
    }
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) {
        if (!request.empty()) send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[1024];
        ssize_t n;
        while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return reply;
}

// Whether the bytes a client read are a reply of the listener with `status` and `page`, read as a
// browser reads them: the head up to the blank line (the status line, a "Content-Length" equal to the
// number of bytes the client read after the head, "Connection: close" and the content type), then
// the page. The length is counted here from what arrived, so a reply whose header says otherwise
// fails, whatever the listener built it from.
::testing::AssertionResult HasPage(const std::string& reply, std::string_view status, std::string_view page) {
    const size_t end = reply.find("\r\n\r\n");
    if (end == std::string::npos) return ::testing::AssertionFailure() << "no end of the head in \"" << reply << "\"";
    const std::string head = reply.substr(0, end);
    const std::string read = reply.substr(end + 4);
    const std::string expected = std::string(status) + "\r\nContent-Length: " + std::to_string(read.size()) +
                                 "\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8";
    if (head != expected) {
        return ::testing::AssertionFailure()
               << "head \"" << head << "\" before " << read.size() << " bytes of page; expected \"" << expected << "\"";
    }
    if (read != page) return ::testing::AssertionFailure() << "page \"" << read << "\"";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult IsReply(const BrowserReply& expected, const std::string& reply) {
    return HasPage(reply, expected.status, expected.page);
}

std::unique_ptr<WEBServer> Started(const std::string& state, const std::string& port, const std::string& timeout) {
    auto server = std::make_unique<WEBServer>(state, port, timeout);
    server->LaunchServer();
    for (int i = 0; i < 200 && !server->IsListening(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return server;
}

TEST(CallbackListener, RefusedRequestsLeaveItWaitingForTheRightCallback) {
    auto server = Started("st4te", "0", "60");
    ASSERT_TRUE(server->IsListening());
    const int port = server->GetListenPort();
    EXPECT_NE(port, 0);
    EXPECT_TRUE(HasPage(Exchange(port, "GET /favicon.ico HTTP/1.1\r\n\r\n"), "HTTP/1.1 400 Bad Request",
                        "<!DOCTYPE html><html><body>The request could not be understood by the server! Please check "
                        "driver log files to debug issue.</p></body></html>"));
    // A complete callback with another state (a forged or stale one) is refused as well.
    EXPECT_TRUE(IsReply(BROWSER_INVALID_RESPONSE, Exchange(port, Post("SAMLResponse=forged&RelayState=other"))));
    EXPECT_TRUE(HasPage(Exchange(port, Post("SAMLResponse=PHNh%2B&RelayState=st4te")), "HTTP/1.1 200 OK",
                        "<!DOCTYPE html><html><body><p>Thank you for using Corvane Quarry! You can now close this "
                        "window.</p></body></html>"));
    server->Join();
    EXPECT_FALSE(server->IsTimeout());
    EXPECT_EQ(server->GetSamlResponse(), "PHNh%2B");
    EXPECT_EQ(server->GetCode(), "");
}

// A browser's callback is answered while the browser keeps its connection open and sends nothing
// more: the listener reads the request up to the end of its headers and answers. (How soon it
// answers is timed by bench/callback_listener_bench.cc.)
TEST(CallbackListener, AGetCallbackIsAnsweredWhileTheBrowserWaits) {
    auto server = Started("st4te", "0", "15");
    ASSERT_TRUE(server->IsListening());
    EXPECT_TRUE(IsReply(
        BROWSER_VALID_RESPONSE,
        Exchange(server->GetListenPort(), "GET /quarry?code=c7&state=st4te HTTP/1.1\r\nHost: localhost\r\n\r\n")));
    server->Join();
    EXPECT_EQ(server->GetCode(), "c7");
}

TEST(CallbackListener, HoldsItsPortOnBothLoopbackAddresses) {
    // The redirect names "localhost": a browser may come on ::1 as well as on 127.0.0.1.
    if (!quarry_test::HasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback address on this machine";
    auto server = Started("st4te", "0", "10");
    ASSERT_TRUE(server->IsListening());
    const int port = server->GetListenPort();
    EXPECT_TRUE(IsReply(BROWSER_INVALID_RESPONSE, Exchange(port, "GET /favicon.ico HTTP/1.1\r\n\r\n", true)));
    EXPECT_TRUE(
        IsReply(BROWSER_VALID_RESPONSE, Exchange(port, "GET /quarry?code=c6&state=st4te HTTP/1.1\r\n\r\n", true)));
    server->Join();
    EXPECT_EQ(server->GetCode(), "c6");

    // A port held by someone else on either address: the server says so at once and never listens.
    // The port is the system's choice on one address; another program of the machine may hold the
    // same number on the other one, and the server, which names the first address it could not
    // take, then names that one: the case is tried again on a new port (a few times at most).
    for (int attempt = 0, v6 = 0; v6 < 2; ++attempt) {
        const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage address{};
        socklen_t length;
        if (v6) {
            const int yes = 1;
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = in6addr_loopback;
            length = sizeof *in6;
        } else {
            auto* in = reinterpret_cast<sockaddr_in*>(&address);
            in->sin_family = AF_INET;
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *in;
        }
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
        ASSERT_EQ(listen(fd, 1), 0);
        ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
        const std::string held = std::to_string(ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                                         : reinterpret_cast<sockaddr_in*>(&address)->sin_port));
        WEBServer taken("s", held, "1");
        taken.LaunchServer();
        taken.Join();
        close(fd);
        EXPECT_FALSE(taken.IsListening());
        EXPECT_TRUE(taken.StartFailed());
        const std::string other =
            "Can not start listening on port: " + held + " (" + (v6 ? "127.0.0.1" : "[::1]") + ":" + held;
        if (taken.GetStartFailure().rfind(other, 0) == 0 && attempt < 5) continue;
        EXPECT_EQ(taken.GetStartFailure(), "Can not start listening on port: " + held + " (" +
                                               (v6 ? "[::1]" : "127.0.0.1") + ":" + held + " is already in use)");
        ++v6;
    }
}

// Each posted exchange takes the listener a second (a form body has no line end: it is read until a
// second passes without bytes): the two kinds are two tests.
TEST(CallbackListener, ACodeSignInTakesOnlyACallbackWithItsState) {
    // An authorization code posted as a form (response_mode=form_post) counts with the state sent.
    auto code = Started("st4te", "0", "60");
    const int port = code->GetListenPort();
    EXPECT_TRUE(IsReply(BROWSER_INVALID_RESPONSE, Exchange(port, Post("code=c%2Fd&state=other"))));
    EXPECT_TRUE(IsReply(BROWSER_INVALID_RESPONSE, Exchange(port, Post("SAMLResponse=PHNh"))));
    EXPECT_TRUE(IsReply(BROWSER_VALID_RESPONSE, Exchange(port, Post("code=c%2Fd&state=st4te&session_state=x"))));
    code->Join();
    EXPECT_EQ(code->GetCode(), "c/d");
}

TEST(CallbackListener, ASamlSignInTakesOnlyAPostedSamlResponse) {
    // A SAML response, which knows no state of ours, counts only as a form POST that carries one.
    auto saml = std::make_unique<WEBServer>("st4te", "0", "60");
    saml->SetCallbackKind(WEBServer::CallbackKind::SAML_RESPONSE);
    saml->LaunchServer();
    for (int i = 0; i < 200 && !saml->IsListening(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int port = saml->GetListenPort();
    EXPECT_TRUE(IsReply(BROWSER_INVALID_RESPONSE,
                        Exchange(port, "GET /quarry?SAMLResponse=PHNh&state=st4te HTTP/1.1\r\n\r\n")));
    EXPECT_TRUE(IsReply(BROWSER_INVALID_RESPONSE, Exchange(port, Post("code=c&state=st4te"))));
    EXPECT_TRUE(IsReply(BROWSER_INVALID_RESPONSE, Exchange(port, Post("SAMLResponse=&RelayState=st4te"))));
    EXPECT_TRUE(IsReply(BROWSER_INVALID_RESPONSE,
                        Exchange(port,
                                 "POST /elsewhere HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                 "Content-Length: 17\r\n\r\nSAMLResponse=PHNh")));
    EXPECT_TRUE(
        IsReply(BROWSER_VALID_RESPONSE, Exchange(port, Post("SAMLResponse=PHNh%0D%0A%2B&RelayState=idp-relay"))));
    saml->Join();
    EXPECT_EQ(saml->GetSamlResponse(), "PHNh%0D%0A%2B");
}

TEST(CallbackListener, CurlCodeCallbackTimeOutAndTakenPort) {
    auto server = Started("xyz", "0", "60");
    const int port = server->GetListenPort();
    const std::string command =
        "curl -s -i 'http://127.0.0.1:" + std::to_string(port) + "/quarry?code=c%2Fd&state=xyz'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string reply;
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) reply.append(buffer, n);
    pclose(pipe);
    EXPECT_TRUE(IsReply(BROWSER_VALID_RESPONSE, reply));
    server->Join();
    EXPECT_EQ(server->GetCode(), "c/d");

    // Another server on the same port never listens.
    server.reset();
    auto second = std::make_unique<WEBServer>("s", std::to_string(port), "1");
    auto first = Started("s", std::to_string(port), "30");
    ASSERT_TRUE(first->IsListening());
    second->LaunchServer();
    second->Join();
    EXPECT_FALSE(second->IsListening());
    EXPECT_EQ(second->GetStartFailure(), "Can not start listening on port: " + std::to_string(port) +
                                             " (127.0.0.1:" + std::to_string(port) + " is already in use)");

    // A time-out of 0 ends at once without a connection; a silent connection counts as one. A
    // connection dropped unfinished when the wait ended brought no request in time: the wait ends as
    // one that no connection reached. Each time-out is logged in its own words.
    quarry_driver_test::TraceLog log;
    auto quick = Started("s", "0", "0");
    quick->Join();
    EXPECT_TRUE(quick->IsTimeout());
    auto silent = Started("s", "0", "3");
    EXPECT_EQ(Exchange(silent->GetListenPort(), ""), "");
    silent->Join();
    EXPECT_FALSE(silent->IsTimeout());
    EXPECT_EQ(silent->GetCode(), "");
    auto dropped = Started("s", "0", "1");
    quarry_test::LoopbackDripper drip(dropped->GetListenPort(),
                                      "POST /quarry HTTP/1.1\r\nX-Slow: ", std::chrono::milliseconds(300),
                                      std::chrono::seconds(10));
    ASSERT_TRUE(drip.WaitConnected());
    dropped->Join();
    EXPECT_TRUE(dropped->IsTimeout());
    drip.Join();
    EXPECT_TRUE(drip.ClosedByListener());
    const std::string text = log.Text();
    EXPECT_NE(text.find("[AUTH] Callback connection dropped: the sign-in's wait for its callback ended"),
              std::string::npos)
        << text;
    const std::string noCallback = "[AUTH] No callback came within the sign-in's time-out of ";
    for (const char* timeOut : {"0 seconds", "3 seconds", "1 second"}) {
        EXPECT_NE(text.find(noCallback + timeOut), std::string::npos) << timeOut << text;
    }
    EXPECT_EQ(text.find(noCallback + "1 seconds"), std::string::npos) << text;
}

// A local program that connects and sends its request a byte at a time keeps no browser waiting: the
// connection has a few seconds for its whole request, is then closed without a reply (a WARN line says
// so, without its bytes), and the callback that came behind it is taken.
TEST(CallbackListener, ADrippingConnectionIsDroppedAndTheCallbackBehindItIsTaken) {
    quarry_driver_test::TraceLog log;
    auto server = Started("st4te", "0", "10");
    ASSERT_TRUE(server->IsListening());
    const int port = server->GetListenPort();
    quarry_test::LoopbackDripper drip(port, "POST /quarry?code=SECRETCODE&state=st4te HTTP/1.1\r\nX-Slow: ",
                                      std::chrono::milliseconds(300), std::chrono::seconds(14), "SECRETDRIP");
    ASSERT_TRUE(drip.WaitConnected());
    EXPECT_TRUE(IsReply(BROWSER_VALID_RESPONSE, Exchange(port, "GET /quarry?code=c9&state=st4te HTTP/1.1\r\n\r\n")));
    server->Join();
    EXPECT_EQ(server->GetCode(), "c9");
    drip.Join();
    EXPECT_TRUE(drip.ClosedByListener());
    EXPECT_EQ(drip.Reply(), "");
    const std::string text = log.Text();
    EXPECT_NE(text.find("[AUTH] Callback connection dropped: no complete request within " +
                        std::to_string(WEBServer::kRequestDeadline.count()) + " seconds"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
}

// The process's descriptors used up for the object's life: the soft limit on open descriptors is lowered
// to the lowest free number, so that the next descriptor any thread opens fails with EMFILE. The limit
// comes back at destruction.
class NoDescriptorLeft {
public:
    NoDescriptorLeft() {
        const int next = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (next < 0 || getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
        close(next);
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(next);
        lowered_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~NoDescriptorLeft() {
        if (lowered_) setrlimit(RLIMIT_NOFILE, &saved_);
    }
    NoDescriptorLeft(const NoDescriptorLeft&) = delete;
    NoDescriptorLeft& operator=(const NoDescriptorLeft&) = delete;
    bool Lowered() const { return lowered_; }

private:
    rlimit saved_{};
    bool lowered_ = false;
};

// The size of the driver's log file, read without a descriptor (stat).
off_t LogSize() {
    struct stat status {};
    return stat(DriverLogger().GetFilePath().c_str(), &status) == 0 ? status.st_size : -1;
}

// Processor time of the whole process so far.
std::chrono::microseconds ProcessorTime() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto time = [](const timeval& t) {
        return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
    };
    return time(usage.ru_utime) + time(usage.ru_stime);
}

// A callback that cannot be accepted because the process has no descriptor left keeps the listener
// waiting, not spinning: it says why once (ERROR), tries again now and then, and takes the callback once
// a descriptor is free. A sign-in whose wait ends so, with no descriptor ever free, ends as one that no
// connection reached, and its WARN line names the cause.
TEST(CallbackListener, ACallbackThatFindsNoDescriptorWaitsForOne) {
    quarry_driver_test::TraceLog log;
    for (const bool freed : {true, false}) {
        SCOPED_TRACE(freed ? "a descriptor freed during the wait" : "none freed");
        auto server = Started("st4te", "0", freed ? "60" : "4");
        ASSERT_TRUE(server->IsListening());
        // The browser's socket, opened before the descriptors run out.
        const int browser = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(browser, 0);
        timeval limit{15, 0};
        setsockopt(browser, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(server->GetListenPort()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const std::string request = "GET /quarry?code=c7&state=st4te HTTP/1.1\r\nHost: localhost\r\n\r\n";
        std::chrono::microseconds processor{0};
        std::chrono::steady_clock::duration waited{0};
        bool sent = false;
        bool wrote = false;
        {
            // No assertion until the limit is back: a failure's report needs descriptors (the sanitizers'
            // checks of it among them).
            NoDescriptorLeft none;
            const off_t before = LogSize();
            sent = none.Lowered() && connect(browser, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                   send(browser, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
            // The listener's line on the accept that failed.
            const auto giveUp = std::chrono::steady_clock::now() + quarry_test::kWaitLimit;
            while (sent && LogSize() == before && std::chrono::steady_clock::now() < giveUp) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            wrote = LogSize() > before;
            const auto start = std::chrono::steady_clock::now();
            const std::chrono::microseconds used = ProcessorTime();
            if (freed) {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            } else {
                server->Join();
            }
            processor = ProcessorTime() - used;
            waited = std::chrono::steady_clock::now() - start;
        }
        ASSERT_TRUE(sent) << "the descriptors were not used up, or the callback was not sent";
        EXPECT_TRUE(wrote) << "the listener wrote nothing on the connection it could not accept";
        // A wait of tries now and then, where a loop of tries takes a processor for the whole wait.
        const auto ms = [](auto duration) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
        };
        EXPECT_LT(processor, waited / 2 + std::chrono::milliseconds(100))
            << "processor time " << ms(processor) << " ms in " << ms(waited)
            << " ms while the listener could not accept";
        if (freed) {
            std::string reply;
            char buffer[1024];
            ssize_t n;
            while ((n = recv(browser, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<size_t>(n));
            EXPECT_TRUE(IsReply(BROWSER_VALID_RESPONSE, reply));
            server->Join();
            EXPECT_EQ(server->GetCode(), "c7");
        } else {
            EXPECT_TRUE(server->IsTimeout());
            EXPECT_EQ(server->GetCode(), "");
        }
        close(browser);
    }
    const std::string text = log.Text();
    const std::string refused =
        "[AUTH] The callback listener cannot accept a connection: Too many open files; it tries again until the "
        "sign-in's time-out";
    size_t lines = 0;
    for (size_t at = text.find(refused); at != std::string::npos; at = text.find(refused, at + 1)) ++lines;
    EXPECT_EQ(lines, 2u) << "one for each listener\n" << text;
    EXPECT_NE(text.find("[AUTH] No callback came within the sign-in's time-out of 4 seconds; a connection that came "
                        "could not be accepted: Too many open files"),
              std::string::npos)
        << text;
}

// The port a socket is bound to, 0 when it has none.
int BoundPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    return 0;
}

bool IsListeningSocket(int fd) {
    int listening = 0;
    socklen_t length = sizeof listening;
    return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening == 1;
}

// The descriptors of this process bound to `port` (the callback listener's) that listen, or, with
// `listening` false, that do not (the connections it accepted).
std::vector<int> BoundTo(int port, bool listening) {
    std::vector<int> found;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return found;
    while (const dirent* entry = readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] == '.' || fd == dirfd(dir) || IsListeningSocket(fd) != listening ||
            BoundPort(fd) != port) {
            continue;
        }
        found.push_back(fd);
    }
    closedir(dir);
    return found;
}

// The descriptors of this process that listen on `port`, each with its address as the listener's log
// shows it: 127.0.0.1 or [::1].
std::vector<std::pair<int, std::string>> ListeningOn(int port) {
    std::vector<std::pair<int, std::string>> found;
    for (const int fd : BoundTo(port, true)) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        found.emplace_back(fd, address.ss_family == AF_INET6 ? "[::1]" : "127.0.0.1");
    }
    return found;
}

size_t Occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// An application that closes the listener's descriptors by mistake (a double close of its own) while the
// sign-in waits, and opens a file that takes the same numbers: the listener stops listening there with
// one ERROR line for each, instead of waking again and again on a file that every poll finds readable,
// leaves the file to the application, and the sign-in's time-out names the cause.
TEST(CallbackListener, ADescriptorTakenByAFileIsWatchedNoMore) {
    quarry_driver_test::TraceLog log;
    const quarry_test::TempDir dir;
    auto server = Started("st4te", "0", "3");
    ASSERT_TRUE(server->IsListening());
    const auto listeners = ListeningOn(server->GetListenPort());
    ASSERT_FALSE(listeners.empty()) << "no descriptor of this process listens on the listener's port";
    const int file = open(dir.Path("application.txt").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    // The application's next open takes the numbers its double close freed.
    for (const auto& listener : listeners) ASSERT_EQ(dup3(file, listener.first, O_CLOEXEC), listener.first);
    close(file);
    server->Join();
    EXPECT_TRUE(server->IsTimeout());
    EXPECT_LE(server->Wakeups(), static_cast<int>(listeners.size()))
        << "the listener woke again and again on descriptors that hold a file";
    server.reset();
    const std::string text = log.Text();
    EXPECT_EQ(Occurrences(text, "[AUTH] The callback listener stops listening on "), listeners.size()) << text;
    const size_t warned = text.find("[AUTH] No callback came within the sign-in's time-out of 3 seconds; ");
    ASSERT_NE(warned, std::string::npos) << text;
    const std::string timedOut = text.substr(warned, text.find('\n', warned) - warned);
    for (const auto& [fd, shown] : listeners) {
        const std::string cause =
            shown + ": its descriptor " + std::to_string(fd) + " was closed outside it and now holds another file";
        EXPECT_EQ(Occurrences(text, "[AUTH] The callback listener stops listening on " + cause), 1u) << text;
        EXPECT_NE(timedOut.find("; the callback listener stopped listening on " + cause), std::string::npos)
            << timedOut;
        // The file is the application's: the listener did not close it.
        struct stat status {};
        EXPECT_TRUE(fstat(fd, &status) == 0 && S_ISREG(status.st_mode))
            << "descriptor " << fd << " closed by the listener";
        close(fd);
    }
}

// Listening sockets of the application's own on 127.0.0.1, each put on one of the `listeners`' numbers
// (a double close of the application's, then its own server's socket): their ports, 0 for one that could
// not be made.
std::vector<int> TakenByOwnServers(const std::vector<std::pair<int, std::string>>& listeners) {
    std::vector<int> ports;
    for (const auto& listener : listeners) {
        const int own = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool made = own >= 0 && bind(own, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                          listen(own, 4) == 0 && dup3(own, listener.first, O_CLOEXEC) == listener.first;
        if (own >= 0) close(own);
        ports.push_back(made ? BoundPort(listener.first) : 0);
    }
    return ports;
}

// Each descriptor still open, listening on the application's port, after the listener was destroyed;
// closed then.
void ExpectStillTheApplications(const std::vector<std::pair<int, std::string>>& listeners,
                                const std::vector<int>& ports) {
    for (size_t i = 0; i < listeners.size(); ++i) {
        const int own = listeners[i].first;
        const bool open = fcntl(own, F_GETFD) != -1;
        EXPECT_TRUE(open && IsListeningSocket(own) && BoundPort(own) == ports[i])
            << "descriptor " << own << (open ? " no longer the application's server" : " closed by the listener");
        if (open) close(own);
    }
}

// The numbers taken by listening sockets of the application's own: the listener leaves them to it. It
// answers none of their clients (the application accepts its client and answers it itself), and does
// not close them, whether they were taken during the wait or after it, before the listener is
// destroyed.
TEST(CallbackListener, ADescriptorTakenByAListeningSocketOfTheApplicationIsLeftToIt) {
    quarry_driver_test::TraceLog log;
    auto server = Started("st4te", "0", "3");
    ASSERT_TRUE(server->IsListening());
    const auto listeners = ListeningOn(server->GetListenPort());
    ASSERT_FALSE(listeners.empty()) << "no descriptor of this process listens on the listener's port";
    const std::vector<int> ports = TakenByOwnServers(listeners);
    ASSERT_EQ(std::count(ports.begin(), ports.end(), 0), 0) << "the application's servers could not be made";
    // A client of the first of them, whose request the listener would refuse with its page.
    const int fd = listeners.front().first;
    const std::string shown = listeners.front().second;
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{15, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(ports.front()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request = "GET /favicon.ico HTTP/1.1\r\n\r\n";
    ASSERT_EQ(send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    EXPECT_TRUE(quarry_test::PollUntil(
        [&] {
            return log.Has("[AUTH] The callback listener stops listening on " + shown + ": its descriptor " +
                           std::to_string(fd) + " was closed outside it and now holds another socket");
        },
        "the listener's line on the descriptor taken by the application's socket"));
    // The application accepts its client and answers it.
    pollfd waiting{fd, POLLIN, 0};
    const int ready = poll(&waiting, 1, static_cast<int>(quarry_test::WaitBudget().count()));
    const int accepted = ready == 1 ? accept4(fd, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    EXPECT_GE(accepted, 0) << "the application's client is gone from its socket (poll " << ready << ", revents "
                           << waiting.revents << ")";
    if (accepted >= 0) {
        send(accepted, "own", 3, MSG_NOSIGNAL);
        close(accepted);
    }
    std::string reply;
    char buffer[1024];
    ssize_t n;
    while ((n = recv(client, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<size_t>(n));
    close(client);
    EXPECT_EQ(reply, accepted >= 0 ? "own" : "") << "the client was answered by the callback listener";
    server->Join();
    server.reset();
    ExpectStillTheApplications(listeners, ports);

    // Taken after a wait that ended at once (a time-out of 0), before the listener is destroyed.
    auto ended = Started("st4te", "0", "0");
    ASSERT_TRUE(ended->IsListening());
    ended->Join();
    const auto left = ListeningOn(ended->GetListenPort());
    ASSERT_FALSE(left.empty()) << "no descriptor of this process listens on the listener's port";
    const std::vector<int> later = TakenByOwnServers(left);
    ASSERT_EQ(std::count(later.begin(), later.end(), 0), 0) << "the application's servers could not be made";
    ended.reset();
    ExpectStillTheApplications(left, later);
}

// Whether a thread of this process waits in poll on `fd` alone (the listener waiting for a connection's
// next bytes): the system call each thread waits in and its arguments from /proc/self/task, the pollfd
// they point at read through /proc/self/mem (which fails, rather than faults, on memory gone since).
bool SomeThreadPollsOn(int fd) {
    const int memory = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    DIR* tasks = opendir("/proc/self/task");
    bool found = false;
    while (memory >= 0 && tasks != nullptr && !found) {
        const dirent* entry = readdir(tasks);
        if (entry == nullptr) break;
        if (entry->d_name[0] == '.') continue;
        // "7 0x7f32c4a1e0b0 0x1 0x3e8 ...": the call's number and its arguments ("running" when in none).
        std::ifstream file(std::string("/proc/self/task/") + entry->d_name + "/syscall");
        std::string line;
        long call = -1;
        unsigned long address = 0;
        unsigned long count = 0;
        if (!std::getline(file, line) || std::sscanf(line.c_str(), "%ld %lx %lx", &call, &address, &count) != 3 ||
            count != 1)
            continue;
#ifdef SYS_poll
        const bool polls = call == SYS_poll || call == SYS_ppoll;
#else
        const bool polls = call == SYS_ppoll;
#endif
        pollfd watched{};
        found = polls &&
                pread(memory, &watched, sizeof watched, static_cast<off_t>(address)) ==
                    static_cast<ssize_t>(sizeof watched) &&
                watched.fd == fd;
    }
    if (tasks != nullptr) closedir(tasks);
    if (memory >= 0) close(memory);
    return found;
}

// An application that closes an accepted connection's descriptor by mistake (a double close of its own)
// while the listener waits for the rest of its request, and whose next socket takes the number: a
// blocking socket with bytes waiting in it. The listener drops the connection with one ERROR line; it
// reads none of those bytes, writes nothing into the socket, never blocks in it (the sign-in's time-out
// still ends the wait) and leaves it open.
TEST(CallbackListener, AConnectionWhoseDescriptorIsTakenIsLeftToTheApplication) {
    quarry_driver_test::TraceLog log;
    auto server = Started("st4te", "0", "3");
    ASSERT_TRUE(server->IsListening());
    const int port = server->GetListenPort();
    // A local client that sends half a request and waits.
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string half = "POST /quarry HTTP/1.1\r\nX-Half: ";
    ASSERT_EQ(send(client, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
    // Once the listener waits in poll on the accepted connection for more, it is between two receives.
    int accepted = -1;
    ASSERT_TRUE(quarry_test::PollUntil(
        [&] {
            const std::vector<int> found = BoundTo(port, false);
            accepted = found.size() == 1 ? found.front() : -1;
            return accepted != -1 && SomeThreadPollsOn(accepted);
        },
        "the listener waiting for the rest of the accepted connection's request"));
    // The application's socket (blocking) takes the number, with its own bytes waiting to be read.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const std::string own = "the application's own bytes";
    ASSERT_EQ(send(pair[1], own.data(), own.size(), MSG_NOSIGNAL), static_cast<ssize_t>(own.size()));
    ASSERT_EQ(dup3(pair[0], accepted, O_CLOEXEC), accepted);
    auto joined = std::async(std::launch::async, [&] { server->Join(); });
    if (!quarry_test::WaitReady(joined, "the sign-in's time-out to end the wait")) {
        shutdown(pair[1], SHUT_WR);  // ends a recv that blocks in the application's socket
        joined.wait();
    }
    EXPECT_TRUE(server->IsTimeout());
    server.reset();
    char buffer[512];
    const ssize_t left = recv(pair[0], buffer, sizeof buffer, MSG_DONTWAIT);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(std::max<ssize_t>(left, 0))), own)
        << "the listener read the application's bytes";
    const ssize_t written = recv(pair[1], buffer, sizeof buffer, MSG_DONTWAIT);
    EXPECT_LT(written, 0) << "the listener wrote into the application's socket: \""
                          << std::string(buffer, static_cast<size_t>(std::max<ssize_t>(written, 0))) << "\"";
    struct stat taken {};
    struct stat application {};
    EXPECT_TRUE(fstat(accepted, &taken) == 0 && fstat(pair[0], &application) == 0 && taken.st_ino == application.st_ino)
        << "descriptor " << accepted << " closed by the listener";
    EXPECT_EQ(
        Occurrences(log.Text(), "[AUTH] The callback listener drops a connection: its descriptor " +
                                    std::to_string(accepted) + " was closed outside it and now holds another socket"),
        1u)
        << log.Text();
    close(accepted);
    close(pair[0]);
    close(pair[1]);
    close(client);
}

// Another local program that keeps a dripping connection waiting on one loopback address all the
// time: a new one every second (more often than the listener drops them, at their deadline), each
// dripping until the listener closes it. Stop it before destroying the listener, whose closing then
// ends the connections still waiting.
class RenewedDripper {
public:
    RenewedDripper(int port, int family) : port_(port), family_(family), first_(Dripper()) {
        thread_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex_);
            while (!wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopped_; })) {
                // Connected before Stop returns: none is left retrying once the listener has closed.
                later_.push_back(Dripper());
                later_.back()->WaitConnected();
            }
        });
    }
    ~RenewedDripper() { Stop(); }
    RenewedDripper(const RenewedDripper&) = delete;
    RenewedDripper& operator=(const RenewedDripper&) = delete;

    bool WaitConnected() { return first_->WaitConnected(); }
    // No new connection from now on.
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    std::unique_ptr<quarry_test::LoopbackDripper> Dripper() const {
        return std::make_unique<quarry_test::LoopbackDripper>(
            port_, "POST /quarry HTTP/1.1\r\nX-Slow: ", std::chrono::milliseconds(300), std::chrono::seconds(15), "a",
            family_);
    }

    const int port_;
    const int family_;
    std::unique_ptr<quarry_test::LoopbackDripper> first_;
    std::vector<std::unique_ptr<quarry_test::LoopbackDripper>> later_;  // the thread's own until Stop
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
    std::thread thread_;
};

// A dripping connection kept waiting on one loopback address starves no browser on the other: once
// the listener has dropped the connection it was reading (at its deadline), it serves the callback
// waiting on the other address before the next dripping connection. Both ways round, side by side.
TEST(CallbackListener, ConnectionsKeptComingOnOneAddressStarveNoCallbackOnTheOther) {
    if (!quarry_test::HasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback address on this machine";
    struct Outcome {
        bool dripping = false;
        std::string code;
        std::string reply;
    };
    const auto signIn = [](int dripFamily) {
        Outcome outcome;
        auto server = Started("st4te", "0", "10");
        if (!server->IsListening()) return outcome;
        const int port = server->GetListenPort();
        RenewedDripper drip(port, dripFamily);
        outcome.dripping = drip.WaitConnected();
        auto callback = std::async(std::launch::async, [port, dripFamily] {
            return Exchange(port, "GET /quarry?code=c5&state=st4te HTTP/1.1\r\n\r\n", dripFamily == AF_INET);
        });
        server->Join();
        outcome.code = server->GetCode();
        drip.Stop();
        server.reset();  // resets the connections still waiting, the callback's too if it was never served
        outcome.reply = callback.get();
        return outcome;
    };
    auto v4Dripping = std::async(std::launch::async, signIn, AF_INET);
    auto v6Dripping = std::async(std::launch::async, signIn, AF_INET6);
    for (auto* run : {&v4Dripping, &v6Dripping}) {
        SCOPED_TRACE(run == &v4Dripping ? "dripping on 127.0.0.1, the callback on ::1"
                                        : "dripping on ::1, the callback on 127.0.0.1");
        const Outcome outcome = run->get();
        EXPECT_TRUE(outcome.dripping);
        EXPECT_EQ(outcome.code, "c5");
        EXPECT_TRUE(IsReply(BROWSER_VALID_RESPONSE, outcome.reply));
    }
}

// The owner destroying the listener (its sign-in gave up) ends the reading of a connection at once,
// not at that connection's deadline.
TEST(CallbackListener, DestroyingItEndsTheReadingOfADrippingConnection) {
    quarry_driver_test::TraceLog log;
    auto server = Started("st4te", "0", "15");
    ASSERT_TRUE(server->IsListening());
    quarry_test::LoopbackDripper drip(server->GetListenPort(),
                                      "POST /quarry HTTP/1.1\r\nX-Slow: ", std::chrono::milliseconds(100),
                                      std::chrono::seconds(14));
    ASSERT_TRUE(drip.WaitConnected());
    ASSERT_TRUE(quarry_test::PollUntil([&] { return log.Has("STATE::PARSE_REQUEST"); }, "the request line read"));
    auto destroyed = std::async(std::launch::async, [&] { server.reset(); });
    EXPECT_TRUE(destroyed.wait_for(WEBServer::kRequestDeadline - std::chrono::seconds(1)) == std::future_status::ready)
        << "the listener went on reading the connection after it was told to stop";
    destroyed.wait();
    drip.Join();
    EXPECT_TRUE(drip.ClosedByListener());
    EXPECT_EQ(drip.Reply(), "");
    EXPECT_TRUE(log.Has("[AUTH] Callback connection dropped: the sign-in's wait for its callback ended"));
}

}  // namespace
