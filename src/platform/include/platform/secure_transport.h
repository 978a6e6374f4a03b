/*
 * The stream TLS session interface of the desktop security framework, over OpenSSL's libssl.
 *
 * The session moves its records through the caller's read and write functions (SSLSetIOFuncs with the
 * connection of SSLSetConnection): a read function returns noErr with the count asked for, or
 * errSSLWouldBlock with what it had (maybe 0); a write function returns noErr after taking all bytes.
 *
 * Verification: a client verifies the server's chain against the system store and, when a peer domain
 * name is set, the host name, unless it asked to break on server authentication: then SSLHandshake
 * returns errSSLPeerAuthCompleted once the peer's certificates are in, SSLCopyPeerTrust gives them to
 * the caller for its own evaluation (see security.h), and the next SSLHandshake goes on. A server that
 * breaks on client authentication requests a client certificate and does the same.
 *
 * Status values: noErr 0, errSSLWouldBlock -9803, errSSLClosedGraceful -9805 (close_notify received),
 * errSSLClosedAbort -9806, errSSLClosedNoNotify -9816, errSSLPeerAuthCompleted -9841, errSSLProtocol
 * -9800, errSSLXCertChainInvalid -9807, errSSLPeerHandshakeFail -9824.
 *
 * Thread safety: a session is used by one thread at a time.
 */
#ifndef PLATFORM_SECURE_TRANSPORT_H
#define PLATFORM_SECURE_TRANSPORT_H

#include <platform/security.h>

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SSLContext *SSLContextRef;
typedef const void *SSLConnectionRef;

typedef enum { kSSLServerSide = 0, kSSLClientSide = 1 } SSLProtocolSide;
typedef enum { kSSLStreamType = 0, kSSLDatagramType = 1 } SSLConnectionType;
typedef enum {
    kSSLProtocolUnknown = 0,
    kSSLProtocol3 = 2,
    kTLSProtocol1 = 4,
    kTLSProtocol11 = 7,
    kTLSProtocol12 = 8,
    kTLSProtocol13 = 10,
} SSLProtocol;
typedef enum {
    kSSLSessionOptionBreakOnServerAuth = 0,
    kSSLSessionOptionBreakOnCertRequested = 1,
    kSSLSessionOptionBreakOnClientAuth = 2,
} SSLSessionOption;

enum {
    noErr = 0,
    errSSLProtocol = -9800,
    errSSLWouldBlock = -9803,
    errSSLClosedGraceful = -9805,
    errSSLClosedAbort = -9806,
    errSSLXCertChainInvalid = -9807,
    errSSLClosedNoNotify = -9816,
    errSSLPeerHandshakeFail = -9824,
    errSSLPeerAuthCompleted = -9841,
};

typedef OSStatus (*SSLReadFunc)(SSLConnectionRef connection, void *data, size_t *dataLength);
typedef OSStatus (*SSLWriteFunc)(SSLConnectionRef connection, const void *data, size_t *dataLength);

SSLContextRef SSLCreateContext(CFAllocatorRef alloc, SSLProtocolSide protocolSide, SSLConnectionType connectionType);
OSStatus SSLSetIOFuncs(SSLContextRef context, SSLReadFunc readFunc, SSLWriteFunc writeFunc);
OSStatus SSLSetConnection(SSLContextRef context, SSLConnectionRef connection);
OSStatus SSLSetProtocolVersionMin(SSLContextRef context, SSLProtocol minVersion);
OSStatus SSLSetSessionOption(SSLContextRef context, SSLSessionOption option, Boolean value);
/* certRefs: the identity first, then further chain certificates. */
OSStatus SSLSetCertificate(SSLContextRef context, CFArrayRef certRefs);
/* SNI and the host name checked during verification. */
OSStatus SSLSetPeerDomainName(SSLContextRef context, const char *peerName, size_t peerNameLen);
/* Client: the protocols offered; server: the protocols accepted, in preference order. */
OSStatus SSLSetALPNProtocols(SSLContextRef context, CFArrayRef protocols);
/* The negotiated protocol as a one-element array of strings, or an empty array. */
OSStatus SSLCopyALPNProtocols(SSLContextRef context, CFArrayRef *protocols);
OSStatus SSLHandshake(SSLContextRef context);
OSStatus SSLCopyPeerTrust(SSLContextRef context, SecTrustRef *trust);
OSStatus SSLRead(SSLContextRef context, void *data, size_t dataLength, size_t *processed);
OSStatus SSLWrite(SSLContextRef context, const void *data, size_t dataLength, size_t *processed);
/* Sends the close notification. */
OSStatus SSLClose(SSLContextRef context);

#ifdef __cplusplus
}
#endif

#endif /* PLATFORM_SECURE_TRANSPORT_H */
