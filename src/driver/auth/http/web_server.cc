#include "auth/http/web_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <istream>
#include <cstring>
#include <string>

#include <tav/core/utils/process_exit.h>

#include "logger.h"

namespace {
constexpr int kMaxRequestBytes = 131072;
// A request whose bytes stop coming for this long has ended (a form body has no line end).
constexpr std::chrono::seconds kQuietEnd{1};
constexpr std::string_view kReplyHeaders = "\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\n\r\n";

// The wait for the callback is over: the owner is destroying the server (`stop`) or the process is
// exiting.
bool Stopping(const std::atomic<bool>& stop) {
    return stop.load() || Tav::Utils::ProcessExit::HasBegun();
}

// "its descriptor 5 was closed outside it and now holds another file": why `socket`, which holds
// `holding` (not OWN), is no longer the listener's.
std::string LostCause(const Socket& socket, Socket::Holding holding) {
    std::string cause = "its descriptor " + std::to_string(socket.Descriptor()) + " was closed outside it";
    if (holding == Socket::Holding::OTHER_SOCKET) cause += " and now holds another socket";
    if (holding == Socket::Holding::OTHER_FILE) cause += " and now holds another file";
    return cause;
}

// Whether the accepted `connection` still holds its socket. One that does not is forgotten (its number
// is someone else's now, and stays open) with one ERROR line naming the cause; any later look finds it
// forgotten and says nothing more.
bool StillConnected(Socket& connection) {
    const Socket::Holding holding = connection.Holds();
    if (holding == Socket::Holding::OWN) return true;
    if (connection.Descriptor() != -1) {
        LOG_ERROR("[AUTH] The callback listener drops a connection: " + LostCause(connection, holding));
        connection.Close();
    }
    return false;
}

void SendReply(Socket& connection, const BrowserReply& reply) {
    if (!StillConnected(connection)) return;
    const std::string bytes = ReplyBytes(reply);
    connection.Send(bytes.data(), static_cast<int>(bytes.size()), 0);
}

// The system's text of an error code ("Too many open files"), from the C library (GNU strerror_r):
// it is read when the process may have no descriptor left, where nothing should need one.
std::string ErrorText(int error) {
    char buffer[128];
    return strerror_r(error, buffer, sizeof buffer);
}

// "1 second", "3 seconds".
std::string Seconds(long long count) {
    return std::to_string(count) + (count == 1 ? " second" : " seconds");
}

// The WARN line of a connection cut off without a complete request, naming the one reason that
// ended its reading first: the sign-in's wait for its callback (its time-out, or the owner
// destroying the server), or the connection's own deadline.
std::string DroppedConnectionLine(bool stopped, SocketStream::Clock::time_point waitEnd,
                                  SocketStream::Clock::time_point requestDeadline) {
    const std::string reason = stopped || waitEnd <= requestDeadline
                                   ? "the sign-in's wait for its callback ended"
                                   : "no complete request within " + Seconds(WEBServer::kRequestDeadline.count());
    return "[AUTH] Callback connection dropped: " + reason;
}
}  // namespace

std::string ReplyBytes(const BrowserReply& reply) {
    std::string bytes(reply.status);
    bytes += "\r\nContent-Length: ";
    bytes += std::to_string(reply.page.size());
    bytes += kReplyHeaders;
    bytes += reply.page;
    return bytes;
}

SocketStream::int_type SocketStream::underflow() {
    if (gptr() != nullptr && gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (Stopping(*stop_)) {
        cutShort_ = true;
        return traits_type::eof();
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left.count() <= 0) {
        cutShort_ = true;
        return traits_type::eof();
    }
    // Bytes within a second, and not past the deadline: otherwise the stream ends here.
    const bool lastWait = left < kQuietEnd;
    const int received = socket_->Receive(buffer_, static_cast<int>(sizeof buffer_) - 1, lastWait ? left : kQuietEnd);
    if (received <= 0) {
        cutShort_ = received < 0 && lastWait;
        return traits_type::eof();
    }
    if (total_ + received > kMaxRequestBytes) return traits_type::eof();
    total_ += received;
    setg(buffer_, buffer_, buffer_ + received);
    return traits_type::to_int_type(*gptr());
}

WEBServer::WEBServer(const std::string& state, const std::string& port, const std::string& timeout)
    : state_(state), port_(port), timeout_(std::stoi(timeout, nullptr, 10)) {
    LOG_TRACE("WEBServer");
}

WEBServer::~WEBServer() {
    LOG_TRACE("~WEBServer");
    stop_.exchange(true);
    if (thread_.joinable()) thread_.join();
    // Only what still holds the listener's socket is closed; a number taken since by the application
    // is its own.
    for (Socket* listener : {&listenSocket_, &listenSocket6_}) {
        if (listener->Descriptor() != -1 && StillListening(*listener)) listener->Close();
    }
}

void WEBServer::LaunchServer() {
    LOG_TRACE("LaunchServer");
    thread_ = std::thread(&WEBServer::ListenerThread, this);
}

bool WEBServer::IsListening() const {
    LOG_TRACE("IsListening");
    return listening_.load();
}

bool WEBServer::StartFailed() const {
    return failed_.load();
}

std::string WEBServer::GetStartFailure() const {
    return failed_.load() ? startFailure_ : std::string();
}

int WEBServer::GetListenPort() const {
    LOG_TRACE("GetListenPort");
    return listenPort_.load();
}

void WEBServer::Join() {
    LOG_TRACE("Join");
    if (thread_.joinable()) thread_.join();
}

bool WEBServer::IsTimeout() const {
    LOG_TRACE("IsTimeout");
    return connections_ <= 0;
}

std::string WEBServer::GetCode() const {
    LOG_TRACE("GetCode");
    return code_;
}

std::string WEBServer::GetSamlResponse() const {
    LOG_TRACE("GetSamlResponse");
    return samlResponse_;
}

void WEBServer::ListenOnLoopback() {
    // A port of "0" (or "00"...) is the system's choice, which may be taken on ::1 only: choose again.
    const bool systemChoice = !port_.empty() && port_.find_first_not_of('0') == std::string::npos;
    constexpr int kAttempts = 16;
    for (int attempt = 1;; ++attempt) {
        listenSocket_.PrepareListenSocket(port_, Loopback::V4);
        const std::string port = std::to_string(listenSocket_.GetListenPort());
        try {
            listenSocket6_.PrepareListenSocket(port, Loopback::V6);
            return;
        } catch (const ListenError& e) {
            if (e.Error() == EADDRNOTAVAIL || e.Error() == EAFNOSUPPORT) {
                LOG_INFO("[AUTH] No IPv6 loopback address: the callback listener holds 127.0.0.1 only");
                return;
            }
            listenSocket_.Close();
            if (!(systemChoice && e.Error() == EADDRINUSE && attempt < kAttempts)) throw;
        }
    }
}

bool WEBServer::WEBServerInit() {
    try {
        ListenOnLoopback();
        selector_.Register(listenSocket_.Descriptor());
        if (listenSocket6_.Descriptor() != -1) selector_.Register(listenSocket6_.Descriptor());
        listenPort_.store(listenSocket_.GetListenPort());
        return true;
    } catch (const std::exception& e) {
        LOG_TRACE("Got exception:", e.what());
        LOG_ERROR("[AUTH] The callback listener cannot start:", e.what());
        listenSocket_.Close();
        listenSocket6_.Close();
        startFailure_ = e.what();
        failed_.store(true);
        return false;
    }
}

void WEBServer::ListenerThread() {
    if (!WEBServerInit()) {
        LOG_TRACE("Failed to initialize server.");
        return;
    }
    const auto waitEnd = SocketStream::Clock::now() + std::chrono::seconds(timeout_);
    listening_.exchange(true);
    while (true) {
        if (parser_.IsFinished()) break;
        if (Stopping(stop_)) break;
        if (SocketStream::Clock::now() >= waitEnd) {
            std::string line = "[AUTH] No callback came within the sign-in's time-out of " + Seconds(timeout_);
            if (acceptFailure_ != 0)
                line += "; a connection that came could not be accepted: " + ErrorText(acceptFailure_);
            for (const std::string& lost : lostListeners_)
                line += "; the callback listener stopped listening on " + lost;
            LOG_WARN(line);
            break;
        }
        for (Socket* listener : {&listenSocket_, &listenSocket6_}) {
            if (listener->Descriptor() != -1) StillListening(*listener);
        }
        Listen(waitEnd);
    }
    code_ = parser_.RetrieveAuthCode(state_);
    samlResponse_ = parser_.RetrieveSamlResponse();
}

void WEBServer::Listen(SocketStream::Clock::time_point waitEnd) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(waitEnd - SocketStream::Clock::now());
    const int ready = selector_.Select(std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(1000)));
    if (ready == -1) return;
    ++wakeups_;
    HandleConnection(ready == listenSocket_.Descriptor() ? listenSocket_ : listenSocket6_, waitEnd);
}

const char* WEBServer::Shown(const Socket& listener) const {
    return &listener == &listenSocket_ ? "127.0.0.1" : "[::1]";
}

bool WEBServer::StillListening(Socket& listener) {
    const Socket::Holding holding = listener.Holds();
    if (holding == Socket::Holding::OWN) return true;
    StopListeningOn(listener, LostCause(listener, holding));
    return false;
}

void WEBServer::StopListeningOn(Socket& listener, const std::string& cause) {
    selector_.Unregister(listener.Descriptor());
    LOG_ERROR(std::string("[AUTH] The callback listener stops listening on ") + Shown(listener) + ": " + cause);
    lostListeners_.push_back(Shown(listener) + (": " + cause));
    listener.Close();
}

bool WEBServer::IsExpectedCallback(const Parser& parser) const {
    if (callbackKind_ == CallbackKind::SAML_RESPONSE) {
        return parser.IsPost() && !parser.GetParameter("SAMLResponse").empty();
    }
    if (state_.empty()) return false;
    return parser.GetParameter("state") == state_ || (parser.IsPost() && parser.GetParameter("RelayState") == state_);
}

void WEBServer::AfterAcceptFailed(Socket& listener, int error, SocketStream::Clock::time_point waitEnd) {
    // The number no longer holds a listening socket of this server (closed outside it and taken again
    // since the look before the accept): every poll would find it ready again at once.
    if (error == ENOTSOCK || error == EINVAL || error == EOPNOTSUPP || error == EBADF) {
        StopListeningOn(listener, "accept on its descriptor " + std::to_string(listener.Descriptor()) +
                                      " failed: " + ErrorText(error));
        return;
    }
    // Any other failure took the connection out of the queue (a peer that reset it) or was passing (a
    // signal): the next Select says whether another waits.
    if (error != EMFILE && error != ENFILE && error != ENOBUFS && error != ENOMEM) return;
    if (acceptFailure_ != error) {
        LOG_ERROR("[AUTH] The callback listener cannot accept a connection: " + ErrorText(error) +
                  "; it tries again until the sign-in's time-out");
    }
    acceptFailure_ = error;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(waitEnd - SocketStream::Clock::now());
    Tav::Utils::ProcessExit::SleepFor(std::clamp(left, std::chrono::milliseconds(0), kAcceptRetry),
                                      [this] { return stop_.load(); });
}

void WEBServer::HandleConnection(Socket& listener, SocketStream::Clock::time_point waitEnd) {
    // The number may have been taken during the wait by a file (readable to every poll) or by another
    // listening socket of the application (whose clients are not this server's).
    if (!StillListening(listener)) return;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int accepted = accept4(listener.Descriptor(), reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    if (accepted == -1) {
        AfterAcceptFailed(listener, errno, waitEnd);
        return;
    }
    Socket connection(accepted);  // records the connection's identity, looked at before each receive and send
    acceptFailure_ = 0;
    ++connections_;
    const int flags = connection.Descriptor() == -1 ? -1 : fcntl(connection.Descriptor(), F_GETFL);
    if (flags == -1 || fcntl(connection.Descriptor(), F_SETFL, flags | O_NONBLOCK) == -1) return;

    Parser parser;  // every connection starts from a clean parser
    const auto requestDeadline = SocketStream::Clock::now() + kRequestDeadline;
    SocketStream buffer(connection, std::min(requestDeadline, waitEnd), stop_);
    std::istream stream(&buffer);
    const int result = parser.Parse(stream);
    if (result == 0 && IsExpectedCallback(parser)) {
        SendReply(connection, BROWSER_VALID_RESPONSE);
        parser_ = std::move(parser);
    } else if (!StillConnected(connection)) {
        // Its number was closed outside the listener (and may hold another file of the application's
        // now): its reading ended there, no reply can reach its client, and it does not count as a
        // connection that came (IsTimeout).
        --connections_;
    } else if (result != 0 && buffer.CutShort()) {
        LOG_WARN(DroppedConnectionLine(Stopping(stop_), waitEnd, requestDeadline));
        // It brought no request in time: a sign-in that no other connection reached ends as timed out
        // (IsTimeout), not as one whose callback was refused.
        --connections_;
    } else if (result != 2) {
        if (result == 0) LOG_ERROR("[AUTH] Callback refused: it is not the callback this sign-in waits for");
        SendReply(connection, BROWSER_INVALID_RESPONSE);
    }
    // Closed only while its number still holds it.
    if (StillConnected(connection)) connection.Close();
}
