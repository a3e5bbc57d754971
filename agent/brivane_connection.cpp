// The agent's connections: admission per peer address, the TLS handshake
// and the whole request read under deadlines on the connection's own
// thread, framed as it comes, and the serving of the request from memory on
// a worker (the worker cap counts only requests read whole).
#include "agent/brivane_connection.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <map>

#include "agent/brivane_factory.h"
#include "agent/brivane_main.h"
#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

thread_local const cBrivanePeer *t_peer = nullptr;
const cBrivanePeer kNoPeer;

pthread_mutex_t admissionMutex = PTHREAD_MUTEX_INITIALIZER;
std::map<std::string, int> perAddress;
int connections = 0;

// The bytes that the connections' requests hold while they are read, and
// a connection's share of them (charged as its buffer grows).
std::atomic<size_t> bufferedBytes{0};

bool chargeBuffered(size_t &charged, size_t grown) {
    size_t before = bufferedBytes.fetch_add(grown);
    if (before + grown > BRIVANE_MAX_BUFFERED_BYTES) {
        bufferedBytes.fetch_sub(grown);
        return false;
    }
    charged += grown;
    return true;
}

// The cap on the workers: requests read whole wait here for one.
pthread_mutex_t workerMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t workerFreed = PTHREAD_COND_INITIALIZER;
int activeWorkers = 0;

void takeWorker() {
    pthread_mutex_lock(&workerMutex);
    while (activeWorkers >= BRIVANE_MAX_WORKERS)
        pthread_cond_wait(&workerFreed, &workerMutex);
    ++activeWorkers;
    pthread_mutex_unlock(&workerMutex);
}

void giveWorker() {
    pthread_mutex_lock(&workerMutex);
    --activeWorkers;
    pthread_cond_signal(&workerFreed);
    pthread_mutex_unlock(&workerMutex);
}

int64_t nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until the socket is ready for events or the deadline passed.
bool waitReady(int fd, short events, int64_t deadline) {
    for (;;) {
        int64_t left = deadline - nowMs();
        if (left <= 0)
            return false;
        struct pollfd p = {fd, events, 0};
        int rc = poll(&p, 1, int(left));
        if (rc > 0)
            return true;
        if (rc == 0)
            return false;
        if (errno != EINTR)
            return false;
    }
}

// The connection being read and then served.
struct Connection {
    struct soap *soap = nullptr;
    cBrivanePeer peer;
    SSL *ssl = nullptr;
    std::string request; // what the runtime reads
    size_t at = 0;
};

// Gives the runtime the request read whole; at its end an incomplete
// document is a syntax error, never a wait for more.
size_t recvFromMemory(struct soap *soap, char *buf, size_t len) {
    Connection *c = static_cast<Connection *>(soap->user);
    size_t n = std::min(len, c->request.size() - c->at);
    if (n == 0) {
        soap->error = SOAP_SYNTAX_ERROR;
        return 0;
    }
    memcpy(buf, c->request.data() + c->at, n);
    c->at += n;
    return n;
}

// Reads what the peer has sent; 0 at its end, -1 on an error or when the
// deadline passed.
ssize_t readSome(Connection &c, char *buf, size_t len, int64_t deadline) {
    int fd = c.soap->socket;
    for (;;) {
        if (c.ssl) {
            int n = SSL_read(c.ssl, buf, int(len));
            if (n > 0)
                return n;
            int err = SSL_get_error(c.ssl, n);
            if (err == SSL_ERROR_ZERO_RETURN)
                return 0;
            short events = err == SSL_ERROR_WANT_READ    ? POLLIN
                           : err == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                         : 0;
            if (events == 0 || !waitReady(fd, events, deadline))
                return -1;
        } else {
            ssize_t n = recv(fd, buf, len, 0);
            if (n >= 0)
                return n;
            if (errno == EINTR)
                continue;
            if ((errno != EAGAIN && errno != EWOULDBLOCK) || !waitReady(fd, POLLIN, deadline))
                return -1;
        }
    }
}

bool writeAll(Connection &c, const std::string &text, int64_t deadline) {
    int fd = c.soap->socket;
    size_t done = 0;
    while (done < text.size()) {
        if (c.ssl) {
            int n = SSL_write(c.ssl, text.data() + done, int(text.size() - done));
            if (n > 0) {
                done += size_t(n);
                continue;
            }
            int err = SSL_get_error(c.ssl, n);
            short events = err == SSL_ERROR_WANT_READ    ? POLLIN
                           : err == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                         : 0;
            if (events == 0 || !waitReady(fd, events, deadline))
                return false;
        } else {
            ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += size_t(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
                waitReady(fd, POLLOUT, deadline))
                continue;
            return false;
        }
    }
    return true;
}

// The TLS handshake within its deadline; the client's certificate, when it
// presented one, is taken as a fingerprint.
bool handshake(Connection &c) {
    int fd = c.soap->socket;
    c.ssl = SSL_new(c.soap->ctx);
    if (!c.ssl || SSL_set_fd(c.ssl, fd) != 1)
        return false;
    int64_t deadline = nowMs() + BRIVANE_HANDSHAKE_SECONDS * 1000;
    for (;;) {
        int rc = SSL_accept(c.ssl);
        if (rc == 1)
            break;
        int err = SSL_get_error(c.ssl, rc);
        short events = err == SSL_ERROR_WANT_READ    ? POLLIN
                       : err == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                     : 0;
        if (events == 0) {
            char text[256] = "";
            ERR_error_string_n(ERR_get_error(), text, sizeof text);
            TRACE(TR_COMM, "TLS handshake with %s failed: %s\n", c.peer.address.c_str(), text);
            return false;
        }
        if (!waitReady(fd, events, deadline)) {
            TRACE(TR_COMM, "TLS handshake with %s took too long\n", c.peer.address.c_str());
            return false;
        }
    }
    X509 *cert = SSL_get1_peer_certificate(c.ssl);
    if (cert) {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int mdLen = 0;
        if (X509_digest(cert, EVP_sha256(), md, &mdLen) == 1)
            c.peer.certificate = CreateHexString(md, int(mdLen));
        X509_free(cert);
    }
    return true;
}

const char *reasonOf(int status) {
    switch (status) {
    case 400:
        return "Bad Request";
    case 413:
        return "Payload Too Large";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    default:
        return "Error";
    }
}

void freeConnection(Connection &c) {
    // The runtime ends TLS and the socket with the context.
    if (c.ssl) {
        c.soap->ssl = c.ssl;
        c.ssl = nullptr;
    }
    BindRequestPeer(nullptr);
    soap_destroy(c.soap);
    soap_end(c.soap);
    soap_free(c.soap);
}

} // namespace

void ServeOneRequest(struct soap *soap) {
    try {
        if (vhsm::soap_serve(soap) != SOAP_OK)
            TRACE(TR_COMM, "Request ended with SOAP error %d\n", soap->error);
    } catch (const std::exception &e) {
        // An exception that no operation answers ends this request only,
        // never the agent (the factory lock is released by its guards).
        TRACE(TR_ERROR, "Request ended by an exception: %s\n", e.what());
    } catch (...) {
        TRACE(TR_ERROR, "Request ended by an exception\n");
    }
}

const cBrivanePeer &RequestPeer() {
    return t_peer ? *t_peer : kNoPeer;
}

void BindRequestPeer(const cBrivanePeer *peer) {
    t_peer = peer;
}

bool AdmitConnection(const std::string &address) {
    pthread_mutex_lock(&admissionMutex);
    int &count = perAddress[address];
    bool admitted = count < BRIVANE_MAX_PER_ADDRESS && connections < BRIVANE_MAX_CONNECTIONS;
    if (admitted) {
        ++count;
        ++connections;
    } else if (count == 0) {
        perAddress.erase(address);
    }
    pthread_mutex_unlock(&admissionMutex);
    return admitted;
}

void ReleaseConnection(const std::string &address) {
    pthread_mutex_lock(&admissionMutex);
    auto it = perAddress.find(address);
    if (it != perAddress.end() && --it->second <= 0)
        perAddress.erase(it);
    --connections;
    pthread_mutex_unlock(&admissionMutex);
}

void ServeConnection(struct soap *soap, const std::string &peerAddress) {
    TRACE(TR_ENTER, "Processing Request [Thread %lu]...\n", (unsigned long)pthread_self());
    Connection c;
    c.soap = soap;
    c.peer.address = peerAddress;
    soap->user = &c;
    int fd = soap->socket;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

    bool ok = Factory.Options().PlainHttp || handshake(c);
    bool whole = false;
    size_t charged = 0; // this connection's share of bufferedBytes
    if (ok) {
        int64_t deadline = nowMs() + BRIVANE_REQUEST_SECONDS * 1000;
        std::string received;
        bool continued = false;
        char buf[8192];
        HttpFraming framing;
        for (;;) {
            bool headDone = false, expectContinue = false;
            int framed = framing.frame(received, c.request, headDone, expectContinue);
            if (framed == 1) {
                whole = true;
                break;
            }
            if (framed > 1) {
                TRACE(TR_COMM, "Request of %s refused with HTTP %d\n", c.peer.address.c_str(),
                      framed);
                std::string answer = "HTTP/1.1 " + std::to_string(framed) + " " +
                                     reasonOf(framed) +
                                     "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                writeAll(c, answer, nowMs() + 1000);
                break;
            }
            if (headDone && expectContinue && !continued) {
                continued = true;
                if (!writeAll(c, "HTTP/1.1 100 Continue\r\n\r\n", deadline))
                    break;
            }
            ssize_t n = readSome(c, buf, sizeof buf, deadline);
            if (n <= 0) {
                TRACE(TR_COMM, "Request of %s not read whole (%s)\n", c.peer.address.c_str(),
                      n == 0 ? "closed" : "silent or failed");
                break;
            }
            // The buffer grows only by what was charged first, so that no
            // connection holds more than its share, even for a moment.
            size_t room = received.capacity();
            size_t need = received.size() + size_t(n);
            size_t grown = need > room ? std::max(need, 2 * room) - room : 0;
            bool chargedOk = grown == 0 || chargeBuffered(charged, grown);
            if (chargedOk) {
                if (grown != 0)
                    received.reserve(room + grown);
                received.append(buf, size_t(n));
            }
            if (!chargedOk) {
                TRACE(TR_COMM, "Request of %s refused: the requests being read hold %zu bytes\n",
                      c.peer.address.c_str(), BRIVANE_MAX_BUFFERED_BYTES);
                writeAll(c,
                         "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
                         "Connection: close\r\n\r\n",
                         nowMs() + 1000);
                break;
            }
        }
    }

    if (whole) {
        size_t bodyAt = c.request.find("\r\n\r\n");
        bodyAt = bodyAt == std::string::npos ? c.request.size() : bodyAt + 4;
        XmlScan scan = ScanXml(c.request.data() + bodyAt, c.request.size() - bodyAt);
        if (!scan.attributesWithinLimit) {
            TRACE(TR_COMM, "Request of %s refused: an element of more than %u attributes\n",
                  c.peer.address.c_str(), BRIVANE_MAX_ATTRIBUTES);
            writeAll(c,
                     "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: "
                     "close\r\n\r\n",
                     nowMs() + 1000);
            whole = false;
        } else if (!scan.elementsClosed) {
            // A document that ends before its last element: the runtime's
            // fault at once.  (Served, such a document that ends inside an
            // element the runtime passes over reads as the peer's end and
            // got no answer at all.)
            TRACE(TR_COMM, "Request of %s refused: the document ends before its last element\n",
                  c.peer.address.c_str());
            soap->ssl = c.ssl;
            c.ssl = nullptr;
            soap->send_timeout = BRIVANE_ANSWER_SECONDS;
            soap->error = SOAP_SYNTAX_ERROR;
            soap_send_fault(soap);
            whole = false;
        }
    }
    if (whole) {
        // The runtime writes the answer through the connection's TLS, and
        // ends it.
        soap->ssl = c.ssl;
        c.ssl = nullptr;
        soap->frecv = recvFromMemory;
        soap->recv_timeout = BRIVANE_REQUEST_SECONDS;
        soap->send_timeout = BRIVANE_ANSWER_SECONDS;
        soap->transfer_timeout = BRIVANE_ANSWER_SECONDS;
        BindRequestPeer(&c.peer);
        takeWorker();
        ServeOneRequest(soap);
        giveWorker();
    }
    bufferedBytes.fetch_sub(charged);
    freeConnection(c);
    ReleaseConnection(peerAddress);
    TRACE(TR_EXIT, "Done [Thread %lu]\n", (unsigned long)pthread_self());
}
