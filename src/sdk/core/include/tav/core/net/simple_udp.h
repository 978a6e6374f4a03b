// A small UDP datagram socket for the client-side monitoring collector. The socket connects lazily
// on the first send. Sends may run on several threads at once; nothing else is synchronised.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace Tav {
namespace Net {

class SimpleUDP {
 public:
  static const char ALLOC_TAG[];
  static const char IPV4_LOOP_BACK_ADDRESS[];
  static const char IPV6_LOOP_BACK_ADDRESS[];

  SimpleUDP(int addressFamily, size_t sendBufSize = 0, size_t receiveBufSize = 0, bool nonBlocking = true);
  SimpleUDP(bool IPV4 = true, size_t sendBufSize = 0, size_t receiveBufSize = 0, bool nonBlocking = true);
  // Resolves `host` (numeric texts stay as they are) and creates a socket of its family.
  SimpleUDP(const char* host, unsigned short port, size_t sendBufSize = 0, size_t receiveBufSize = 0,
            bool nonBlocking = true);
  ~SimpleUDP();
  SimpleUDP(const SimpleUDP&) = delete;
  SimpleUDP& operator=(const SimpleUDP&) = delete;

  // Each answers the underlying socket call's result (a byte count or 0; -1 on failure).
  int Connect(const sockaddr* address, size_t addressLength);
  int ConnectToHost(const char* hostIP, unsigned short port) const;
  int ConnectToLocalHost(unsigned short port) const;
  int Bind(const sockaddr* address, size_t addressLength) const;
  int BindToLocalHost(unsigned short port) const;
  int SendData(const uint8_t* data, size_t dataLen) const;
  int SendDataTo(const sockaddr* address, size_t addressLength, const uint8_t* data, size_t dataLen) const;
  int SendDataToLocalHost(const uint8_t* data, size_t dataLen, unsigned short port) const;
  int ReceiveData(uint8_t* buffer, size_t bufferLen) const;
  int ReceiveDataFrom(sockaddr* address, size_t* addressLength, uint8_t* buffer, size_t bufferLen) const;

  int GetAddressFamily() const { return m_addressFamily; }
  bool IsConnected() const { return m_connected; }
  int GetUnderlyingSocket() const { return m_socket; }
  unsigned short GetPort() const { return m_port; }
  const std::string& GetHostIP() const { return m_hostIP; }

 private:
  void CreateSocket(int addressFamily, size_t sendBufSize, size_t receiveBufSize, bool nonBlocking);
  // Fills a zeroed address of the socket's family; false when the text is not numeric.
  bool MakeAddress(const char* host, unsigned short port, sockaddr_storage& address, socklen_t& length) const;

  int m_addressFamily;
  mutable bool m_connected = false;
  int m_socket = -1;
  unsigned short m_port = 0;
  std::string m_hostIP;
};

}  // namespace Net
}  // namespace Tav
