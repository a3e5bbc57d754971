// Shared set-up of the message tests.
#include "testing/build_paths.h"
#include "messages/tests/nls_fixture.h"

#include "foundation/global_rc.h"
#include "testing/gencat.h"

#include <cstdlib>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

std::vector<Shown> nlsShown;

// The callback receives only the text, so the slot number is baked in as N: one instantiation per
// slot is how a test learns which severity was used. The text is copied into a std::string, so the
// record does not depend on the caller's buffer.
template <int N> static int capture(const char *text) {
    nlsShown.push_back({N, text});
    return 0;
}

// Entry i has to be capture<i>, because shownWith compares its argument with the N recorded by the
// callback.
nlsOutFunc nlsCaptureCallbacks[NLS_OUT_FUNCS] = {capture<0>, capture<1>, capture<2>,
                                                 capture<3>, capture<4>, capture<5>,
                                                 capture<6>, capture<7>, capture<8>};

// Structured bodies write each zero byte as \020: marker, flags, three
// reserved bytes, the insert count, the order bytes, the descriptors
// {stars, type, conversion} and the text pieces.
const char nlsTestMessages[] = R"(1 "QRM0001I one\n"
2 "QRM0002I two\n"
3 "QRM0003I three\n"
10 "QRM0010W \001Disk %s is %d%% full.\n"
11 "QRM0011E \001%d files\n"
12 "QRM0012T plain text without prefix\n"
13 "QRM0013I \001Count %u of %d in %p, %s\n"
14 "QRM0014S \001Severe %s\n"
15 "QRM0015L \001Log only %d\n"
20 "QRM0020I \020\020\020\020\020\002\001\020\020\001%d\020\020\020%s\020Wrote \020 bytes to \020.\n"
21 "QRM0021I \020\020\020\020\020\001\020\020\020%ls\020Name: \020\n"
22 "QRM0022Z \020\020\020\020\020\001\020\001\020%-*ls\020[\020]"
23 "QRM0023Z \020\020\020\020\020\001\020\001\020%*ls\020[\020]"
24 "QRM0024I \020\020\020\020\020\002\020\001\020\003%lld\020\001\020%.*s\020big=\020 s=\020\n"
25 "QRM0025I \020\020\020\020\020\002\020\001\020\020%d\020\020\001%d\020a=\020 b=\020\n"
26 "QRM0026I \020\020\020\020\020\002\005\020\020\020%s\020\020\020%s\020x\020y\020z"
28 "QRM0028K Continue? \022YN"
29 "QRM0029I a\022b and then a tail that is long enough\n"
30 "QRM0030M not a message\n"
31 "QRM0031X corrupted\n"
12345 "QRM12345W five digits\n"
)";

// A file that cannot be opened gives an empty string and no error, so a test notices it only
// through a failed comparison.
static std::string slurp(const std::string &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string productCatalogueSource() {
    return slurp(vudtest::sourceDir() + "/messages/catalog/vudclient.msg");
}

void NlsFixture::SetUp() {
    char tmpl[] = "/tmp/nls_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // Pins the locale and catalogue variables, so the settings of the shell that runs the tests do
    // not leak into them.
    setenv("LANG", "C", 1);
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    unsetenv("NLSPATH");
    // The captured texts, the schedule mode and the return codes are global to the process, so
    // leftovers of an earlier test are cleared before the message object is created.
    nlsShown.clear();
    ScheduleMode = 0;
    GlobalRC::Instance()->clearAllRC();
    ASSERT_NE(newNlsGlobalObject(nlsCaptureCallbacks, 1), nullptr);
}

static void resetLog(DLogFile &log) {
    if (log.stream)
        fclose(log.stream);
    // Clearing the pointer keeps a second reset from closing the same stream twice. The wrap and
    // maximum fields are left alone here; openLog sets them.
    log.stream = nullptr;
    log.opened = 0;
    log.lastError = 0;
    log.binary = 0;
}

void NlsFixture::TearDown() {
    nlterm();
    destroyNlsGlobalObject();
    // The log streams are closed before the directory that holds their files is removed.
    resetLog(errorLogFile);
    resetLog(schedLogFile);
    resetLog(auditLogFile);
    ScheduleMode = 0;
    GlobalRC::Instance()->clearAllRC();
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
}

void NlsFixture::compile(const std::string &locale, const std::string &source,
                         const std::string &file) {
    std::string sub = dir + "/" + locale;
    // The result is ignored, so a second catalogue can go into a locale directory that already
    // exists.
    mkdir(sub.c_str(), 0755);
    std::string src = sub + "/" + file + ".msg";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // source before gencat reads it.
    std::ofstream(src) << source;
    std::string out = sub + "/" + file;
    ASSERT_NO_FATAL_FAILURE(vudtest::gencat(out, src));
}

void NlsFixture::compileEnglish() {
    compile("EN_US", productCatalogueSource() + nlsTestMessages);
}

int NlsFixture::init(const char *language, cliType_t type, int cacheSize) {
    nlsReturnInfo_t info;
    return nlinit(language, cacheSize, dir.c_str(), type, 1, 1, 1, &info, nullptr);
}

void NlsFixture::openLog(DLogFile &log, const std::string &name) {
    log.stream = fopen(path(name).c_str(), "a");
    ASSERT_NE(log.stream, nullptr);
    log.opened = 1;
    log.wrap = 0;
    log.maximum = 0;
}

std::string NlsFixture::readFile(const std::string &name) const {
    return slurp(path(name));
}

std::vector<std::string> NlsFixture::shownWith(int severity) const {
    std::vector<std::string> out;
    for (const Shown &s : nlsShown)
        if (s.severity == severity)
            out.push_back(s.text);
    return out;
}
