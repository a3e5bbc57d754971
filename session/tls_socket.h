// The TLS layer of the TCP communication method: the abstract secure socket
// SSLsock and its implementation YRNit over the security kit.
#pragma once

#include "emulation/tlskit/tlskit.h"
#include "platform/threads.h"

class SSLsock {
public:
    virtual int getRC() { return -361; }
    virtual const char *getErrorStr() { return nullptr; }
    virtual int send(const char *data, int length, int *count);
    virtual int recv(char *buffer, int length, int *count);
    virtual int getConnInfo(char *buffer);
    virtual ~SSLsock() {}

    // A layer on the connected socket for the server address, or null without
    // memory; the caller checks getRC() and deletes it with delSock.
    static SSLsock *newSock(int socket, const char *serverAddress);
    static void delSock(SSLsock *layer);
    static void globalCleanup();
};

extern const char validationFunc[];

class YRNit : public SSLsock {
public:
    YRNit(int socket, const char *serverAddress);
    ~YRNit() override;

    int getRC() override { return rc; }
    const char *getErrorStr() override { return rc != 0 ? errorText : nullptr; }
    int send(const char *data, int length, int *count) override;
    int recv(char *buffer, int length, int *count) override;
    // buffer needs room for both texts, a blank and the zero.
    int getConnInfo(char *buffer) override;

    static int psLoadFunctions() { return 0; }
    static void globalCleanup();
    static bool matchDNS(const char *pattern, const char *name);
    // *name = a new text (vudMalloc) on 0.
    static int getKeyDbName(char **name);

    void setError(int code, const char *label, bool log);
    void setErrorStr(const char *text);
    bool verifyPartnerIdentity(const char *serverAddress);
    // The verdict of verifyPartnerIdentity on the partner certificate's
    // elements as the kit reports them.
    static bool identityNamed(const yrn_cert_data_elem *elems, int count,
                              const char *serverAddress);

    static bool envIsLoaded;
    static yrn_handle envHandle;
    static MutexDesc *initMutex;

private:
    yrn_handle secureSocket = nullptr;
    char *errorText = nullptr;
    // Held by send and recv across the kit call and the error they record,
    // and by the destructor before it frees the texts and closes the kit
    // socket: an abort from another thread shuts the socket down first, so
    // the blocked call returns and lets go before the layer goes away.
    MutexDesc *ioLock = nullptr;

public:
    int rc = 0;

private:
    char *protocol = nullptr;
    char *cipher = nullptr;

    int setUpEnvironment();
};
