// A stand-in for the outside virtual-machine mount program.  Each run
// appends one record to the file named by VM_RECORDER_OUT:
//
//   run <n>\n
//   arg <text>\n            one line per argument, argv[0] first
//   password <text>\n       what it read from the descriptor given by
//                           "--password-fd N" (absent without it)
//   end\n
//
// and exits with the n-th number (from 0) of the comma-separated list in
// VM_RECORDER_RCS (0 when the list is shorter or missing).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

int runNumber(const char *out) {
    FILE *f = fopen(out, "r");
    if (!f)
        return 0;
    int runs = 0;
    char line[8192];
    while (fgets(line, sizeof line, f))
        if (strncmp(line, "run ", 4) == 0)
            ++runs;
    fclose(f);
    return runs;
}

int exitCode(int run) {
    const char *list = getenv("VM_RECORDER_RCS");
    if (!list)
        return 0;
    std::string text = list;
    size_t pos = 0;
    for (int i = 0; pos <= text.size(); ++i) {
        size_t comma = text.find(',', pos);
        std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (i == run)
            return atoi(item.c_str());
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    const char *out = getenv("VM_RECORDER_OUT");
    if (!out)
        return 2;
    int run = runNumber(out);
    std::string record = "run " + std::to_string(run) + "\n";
    int passwordFd = -1;
    for (int i = 0; i < argc; ++i) {
        record += std::string("arg ") + argv[i] + "\n";
        if (strcmp(argv[i], "--password-fd") == 0 && i + 1 < argc)
            passwordFd = atoi(argv[i + 1]);
    }
    if (passwordFd >= 0) {
        std::string password;
        char buffer[256];
        ssize_t got;
        while ((got = read(passwordFd, buffer, sizeof buffer)) > 0)
            password.append(buffer, static_cast<size_t>(got));
        record += "password " + password + "\n";
    }
    record += "end\n";
    FILE *f = fopen(out, "a");
    if (!f)
        return 2;
    fputs(record.c_str(), f);
    fclose(f);
    return exitCode(run);
}
