// Test helper: the server half of a TLS test over a socketpair, run by the
// library the test links (the tests of the TLS kit and of the TLS layer).
#pragma once

#include <openssl/ssl.h>

#include <csignal>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace vudtest {

// Reads on both ends of the pair give up after three seconds, so a side
// that fails leaves the other one no hang.
inline void setReadTimeouts(const int sv[2]) {
    timeval tv{3, 0};
    for (int i = 0; i < 2; i++)
        setsockopt(sv[i], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// A server context that presents cert with its key; the caller frees it.
inline SSL_CTX *tlsServerContext(X509 *cert, EVP_PKEY *key) {
    SSL_CTX *sctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(sctx, cert);
    SSL_CTX_use_PrivateKey(sctx, key);
    return sctx;
}

// For a server thread: the client may close first; the server's writes then
// must not raise SIGPIPE in the test process.
inline void blockSigpipeInThisThread() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

// A server thread's work: accepts a session on fd, writes back what one read
// gives, shuts the session down and closes fd.
inline void serveOneEcho(SSL_CTX *sctx, int fd) {
    blockSigpipeInThisThread();
    SSL *ssl = SSL_new(sctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        char buf[64];
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0)
            SSL_write(ssl, buf, n);
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(fd);
}

} // namespace vudtest
