#include "auth/http/web_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <istream>
#include <string>

#include "logger.h"

namespace {
constexpr int kMaxRequestBytes = 131072;
constexpr std::string_view kReplyHeaders = "\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\n\r\n";

void SendReply(Socket& connection, const BrowserReply& reply) {
    const std::string bytes = ReplyBytes(reply);
    connection.Send(bytes.data(), static_cast<int>(bytes.size()), 0);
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
    const int received = socket_->Receive(buffer_, static_cast<int>(sizeof buffer_) - 1);
    if (received <= 0) return traits_type::eof();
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
    listenSocket_.Close();
    listenSocket6_.Close();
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
    const auto start = std::chrono::system_clock::now();
    listening_.exchange(true);
    while (true) {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now() - start).count();
        if (elapsed >= static_cast<int64_t>(timeout_) * 1000000) break;
        if (parser_.IsFinished()) break;
        if (stop_.load()) break;
        Listen();
    }
    code_ = parser_.RetrieveAuthCode(state_);
    samlResponse_ = parser_.RetrieveSamlResponse();
}

void WEBServer::Listen() {
    timeval wait{1, 0};
    const int ready = selector_.Select(&wait);
    if (ready != -1) HandleConnection(ready);
}

bool WEBServer::IsExpectedCallback(const Parser& parser) const {
    if (callbackKind_ == CallbackKind::SAML_RESPONSE) {
        return parser.IsPost() && !parser.GetParameter("SAMLResponse").empty();
    }
    if (state_.empty()) return false;
    return parser.GetParameter("state") == state_ || (parser.IsPost() && parser.GetParameter("RelayState") == state_);
}

void WEBServer::HandleConnection(int listener) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    Socket connection(accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC));
    ++connections_;
    const int flags = connection.Descriptor() == -1 ? -1 : fcntl(connection.Descriptor(), F_GETFL);
    if (flags == -1 || fcntl(connection.Descriptor(), F_SETFL, flags | O_NONBLOCK) == -1) return;

    Parser parser;  // every connection starts from a clean parser
    SocketStream buffer(connection);
    std::istream stream(&buffer);
    const int result = parser.Parse(stream);
    if (result == 0 && IsExpectedCallback(parser)) {
        SendReply(connection, BROWSER_VALID_RESPONSE);
        parser_ = std::move(parser);
    } else if (result != 2) {
        if (result == 0) LOG_ERROR("[AUTH] Callback refused: it is not the callback this sign-in waits for");
        SendReply(connection, BROWSER_INVALID_RESPONSE);
    }
}
