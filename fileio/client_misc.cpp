// Small client services shared by the engines.
#include "fileio/client_misc.h"

#include <csignal>
#include <cstring>

const char validEncryptPwdChars[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-+&";

int isValidEncryptPwd(const char *key) {
    if (key == nullptr || key[0] == '\0')
        return 0;
    return key[strspn(key, validEncryptPwdChars)] == '\0' ? 1 : 0;
}

int install_sig_handler(int signal, void (*handler)(int)) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_NOCLDSTOP;
    return sigaction(signal, &action, nullptr);
}
