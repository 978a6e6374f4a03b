/*
 * Wraps one UDP socket for sending and receiving datagrams over IPv4 or IPv6. The address family
 * is settled in the constructor, since the socket is created for that family and the address
 * helpers build their addresses to match it. A socket given a host connects to it on the first
 * SendData, and from then on the send methods go to that connected peer. Failures come back as the
 * -1 of the system call, with errno set, and not as exceptions.
 */
#include <tav/core/net/simple_udp.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <tav/core/utils/logging/log_macros.h>

namespace Tav {
namespace Net {

const char SimpleUDP::ALLOC_TAG[] = "SimpleUDP";
const char SimpleUDP::IPV4_LOOP_BACK_ADDRESS[] = "127.0.0.1";
const char SimpleUDP::IPV6_LOOP_BACK_ADDRESS[] = "::1";

namespace {
std::string ErrorText(int error) {
  char buffer[256];
  // The GNU form returns a pointer that may or may not be the buffer.
  return strerror_r(error, buffer, sizeof(buffer));
}
}  // namespace

SimpleUDP::SimpleUDP(int addressFamily, size_t sendBufSize, size_t receiveBufSize, bool nonBlocking)
    : m_addressFamily(addressFamily) {
  CreateSocket(addressFamily, sendBufSize, receiveBufSize, nonBlocking);
}

SimpleUDP::SimpleUDP(bool IPV4, size_t sendBufSize, size_t receiveBufSize, bool nonBlocking)
    : m_addressFamily(IPV4 ? AF_INET : AF_INET6) {
  CreateSocket(m_addressFamily, sendBufSize, receiveBufSize, nonBlocking);
}

// Takes an IPv4 literal, an IPv6 literal or a host name, tried in that order, so a literal needs
// no resolver lookup. The family found decides which kind of socket is opened, and m_hostIP keeps
// the numeric text for the connect made later in SendData. A name that can't be resolved is
// logged, and an IPv4 socket is still created.
SimpleUDP::SimpleUDP(const char* host, unsigned short port, size_t sendBufSize, size_t receiveBufSize, bool nonBlocking)
    : m_addressFamily(AF_INET), m_port(port) {
  in_addr v4;
  in6_addr v6;
  const char* text = host ? host : "";
  // Used only as a parser: the binary result is dropped and the text is kept.
  if (inet_pton(AF_INET, text, &v4) == 1) {
    m_addressFamily = AF_INET;
    m_hostIP = text;
  } else if (inet_pton(AF_INET6, text, &v6) == 1) {
    m_addressFamily = AF_INET6;
    m_hostIP = text;
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo would list the same address once for each type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(text, nullptr, &hints, &result) != 0 || result == nullptr) {
      TAV_LOGSTREAM_ERROR(ALLOC_TAG, "Can't retrieve a valid ip address based on provided host: " << text);
    } else {
      // Only the first result is used. Family and text must come from the same entry, because
      // MakeAddress later parses the text by this family.
      m_addressFamily = result->ai_family;
      char address[INET6_ADDRSTRLEN] = {0};
      const void* source = result->ai_family == AF_INET6
                               ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(result->ai_addr)->sin6_addr)
                               : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr);
      if (inet_ntop(result->ai_family, source, address, sizeof(address)) != nullptr) m_hostIP = address;
      freeaddrinfo(result);
    }
  }
  CreateSocket(m_addressFamily, sendBufSize, receiveBufSize, nonBlocking);
}

SimpleUDP::~SimpleUDP() {
  // A negative value means that creation failed and there is nothing to close.
  if (m_socket >= 0) close(m_socket);
}

// On failure m_socket is left negative and later system calls on it return -1. A buffer size of 0
// keeps the system default, and a size the system refuses is only logged, so the socket stays
// usable.
void SimpleUDP::CreateSocket(int addressFamily, size_t sendBufSize, size_t receiveBufSize, bool nonBlocking) {
  m_socket = socket(addressFamily, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (m_socket < 0) return;
  if (nonBlocking) {
    const int flags = fcntl(m_socket, F_GETFL, 0);
    // Adds the flag to those already set, as F_SETFL replaces the whole set. In this mode a send
    // or receive that would have to wait returns -1 at once.
    if (flags != -1) fcntl(m_socket, F_SETFL, flags | O_NONBLOCK);
  }
  if (sendBufSize != 0) {
    const int size = static_cast<int>(sendBufSize);
    if (setsockopt(m_socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) != 0) {
      TAV_LOGSTREAM_WARN(ALLOC_TAG, "Failed to set UDP send buffer size to " << sendBufSize << " for socket "
                                                                             << m_socket
                                                                             << " error message: " << ErrorText(errno));
    }
  }
  if (receiveBufSize != 0) {
    const int size = static_cast<int>(receiveBufSize);
    if (setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0) {
      TAV_LOGSTREAM_WARN(ALLOC_TAG, "Failed to set UDP receive buffer size to "
                                        << receiveBufSize << " for socket " << m_socket
                                        << " error message: " << ErrorText(errno));
    }
  }
}

// Fills the address for the socket's own family and sets length to the size of that family's
// structure, not of the larger storage. Returns false when the host is null or is not a numeric
// literal of that family; names are not resolved here.
bool SimpleUDP::MakeAddress(const char* host, unsigned short port, sockaddr_storage& address, socklen_t& length) const {
  std::memset(&address, 0, sizeof(address));
  if (m_addressFamily == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    // The port goes on the wire in network byte order.
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
    return inet_pton(AF_INET6, host ? host : "", &v6->sin6_addr) == 1;
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(port);
  length = sizeof(sockaddr_in);
  return inet_pton(AF_INET, host ? host : "", &v4->sin_addr) == 1;
}

int SimpleUDP::Connect(const sockaddr* address, size_t addressLength) {
  // On a UDP socket this sends nothing; it only fixes the peer for later sends and filters what is
  // received.
  const int result = connect(m_socket, address, static_cast<socklen_t>(addressLength));
  m_connected = result == 0;
  return result;
}

// Const although it updates m_connected, because the const SendData connects through it.
int SimpleUDP::ConnectToHost(const char* hostIP, unsigned short port) const {
  sockaddr_storage address;
  socklen_t length;
  MakeAddress(hostIP, port, address, length);
  const int result = connect(m_socket, reinterpret_cast<const sockaddr*>(&address), length);
  m_connected = result == 0;
  return result;
}

int SimpleUDP::ConnectToLocalHost(unsigned short port) const {
  return ConnectToHost(m_addressFamily == AF_INET6 ? IPV6_LOOP_BACK_ADDRESS : IPV4_LOOP_BACK_ADDRESS, port);
}

int SimpleUDP::Bind(const sockaddr* address, size_t addressLength) const {
  return bind(m_socket, address, static_cast<socklen_t>(addressLength));
}

int SimpleUDP::BindToLocalHost(unsigned short port) const {
  sockaddr_storage address;
  socklen_t length;
  MakeAddress(m_addressFamily == AF_INET6 ? IPV6_LOOP_BACK_ADDRESS : IPV4_LOOP_BACK_ADDRESS, port, address, length);
  return bind(m_socket, reinterpret_cast<const sockaddr*>(&address), length);
}

int SimpleUDP::SendData(const uint8_t* data, size_t dataLen) const {
  // Runs until a connect succeeds; after that the stored peer is reused without another call.
  if (!m_connected) ConnectToHost(m_hostIP.c_str(), m_port);
  // MSG_NOSIGNAL asks for an error return instead of a SIGPIPE signal.
  return static_cast<int>(send(m_socket, data, dataLen, MSG_NOSIGNAL));
}

// The given address counts only while the socket is unconnected. Once it is connected, the
// datagram goes to the connected peer.
int SimpleUDP::SendDataTo(const sockaddr* address, size_t addressLength, const uint8_t* data, size_t dataLen) const {
  if (m_connected) return static_cast<int>(send(m_socket, data, dataLen, MSG_NOSIGNAL));
  return static_cast<int>(
      sendto(m_socket, data, dataLen, MSG_NOSIGNAL, address, static_cast<socklen_t>(addressLength)));
}

int SimpleUDP::SendDataToLocalHost(const uint8_t* data, size_t dataLen, unsigned short port) const {
  if (m_connected) return static_cast<int>(send(m_socket, data, dataLen, MSG_NOSIGNAL));
  sockaddr_storage address;
  socklen_t length;
  MakeAddress(m_addressFamily == AF_INET6 ? IPV6_LOOP_BACK_ADDRESS : IPV4_LOOP_BACK_ADDRESS, port, address, length);
  return static_cast<int>(
      sendto(m_socket, data, dataLen, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), length));
}

int SimpleUDP::ReceiveData(uint8_t* buffer, size_t bufferLen) const {
  // Capped so that the byte count always fits the int that is returned.
  const size_t size = bufferLen > static_cast<size_t>(INT_MAX) ? static_cast<size_t>(INT_MAX) : bufferLen;
  return static_cast<int>(recv(m_socket, buffer, size, 0));
}

// When addressLength is given, it holds the room in address on entry and the size of the sender's
// address on return. The local copy is needed because the system call works on socklen_t, not
// size_t.
int SimpleUDP::ReceiveDataFrom(sockaddr* address, size_t* addressLength, uint8_t* buffer, size_t bufferLen) const {
  const size_t size = bufferLen > static_cast<size_t>(INT_MAX) ? static_cast<size_t>(INT_MAX) : bufferLen;
  socklen_t length = addressLength ? static_cast<socklen_t>(*addressLength) : 0;
  const int result = static_cast<int>(recvfrom(m_socket, buffer, size, 0, address, addressLength ? &length : nullptr));
  if (addressLength) *addressLength = length;
  return result;
}

}  // namespace Net
}  // namespace Tav
