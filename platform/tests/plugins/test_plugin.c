/* A plug-in library for the tests of the plug-in table and the library
 * loader, built once per variant (one of the PLUGIN_ macros).  It writes its
 * query record at fixed byte offsets, on purpose without the client's
 * headers, so that a wrong offset on either side shows.  Counters let a test
 * see which entries ran. */
#include <stdint.h>
#include <string.h>

struct queryIn {
    uint16_t version;
    uint16_t reserved;
    void *clientUtil;
};

int testQueryCalls = 0;
int testInitCalls = 0;
int testTerminateCalls = 0;
int testLastQueryVersion = -1;
void *testLastInitIn = 0;
void *testLastInitOut = 0;

#if defined(PLUGIN_IMAGE)
#define NAME "ImageTest"
#define TYPE 5
#define VERSION 5
#define RELEASE 2
#define LEVEL 1
#define FUNCTION_MAP 0x3u
#define INIT_NAME piImgInit
#define INIT_RESULT 0
#elif defined(PLUGIN_SNAPSHOT)
#define NAME "SnapTest"
#define TYPE 9
#define VERSION 5
#define RELEASE 3
#define LEVEL 0
#define SUBLEVEL 7
#define VERSION_TEXT "5.3.0.7-test"
#define FUNCTION_MAP 0x1u
#define INIT_NAME piSnapshotInit
#define INIT_RESULT 0
#define SPECIFIC_WORDS                                                                             \
    { 11u, 1u, 2u, 0x21u, 15u }
#elif defined(PLUGIN_ENCRYPTION)
#define NAME "CryptTest"
#define TYPE 4
#define VERSION 1
#define RELEASE 0
#define LEVEL 0
#define FUNCTION_MAP 0x0u
#define NO_SPECIFIC
#elif defined(PLUGIN_NAS_FAILING)
#define NAME "NasTest"
#define TYPE 8
#define VERSION 6
#define RELEASE 1
#define LEVEL 2
#define SUBLEVEL 3
#define VERSION_TEXT "6.1.2.3"
#define FUNCTION_MAP 0x5u
#define INIT_NAME piNasInit
/* Only the low 16 bits count: the table sees -2. */
#define INIT_RESULT 0x1FFFE
#define NO_SPECIFIC
#elif defined(PLUGIN_NO_QUERY)
#define NO_QUERY
#else
#error "no PLUGIN_ variant given"
#endif

#ifndef NO_QUERY
#ifndef INIT_RESULT
#define INIT_RESULT 0
#endif
int testInitResult = INIT_RESULT;

int piQueryApp(struct queryIn *in, unsigned char *out) {
    uint16_t v;
    uint32_t w;
    ++testQueryCalls;
    testLastQueryVersion = in ? in->version : -1;

    strcpy((char *)out + 2, NAME);
    strcpy((char *)out + 19, "lib" NAME ".so");
    strcpy((char *)out + 275, "A plug-in of the tests: " NAME);
    v = VERSION;
    memcpy(out + 1300, &v, 2);
    v = RELEASE;
    memcpy(out + 1302, &v, 2);
    v = LEVEL;
    memcpy(out + 1304, &v, 2);
    w = FUNCTION_MAP;
    memcpy(out + 1308, &w, 4);
    out[1312] = TYPE;
#ifdef SUBLEVEL
    v = SUBLEVEL;
    memcpy(out + 1320, &v, 2);
    strcpy((char *)out + 1322, VERSION_TEXT);
#else
    /* Present, but a plug-in before 5.3 is not asked for them. */
    v = 99;
    memcpy(out + 1320, &v, 2);
    strcpy((char *)out + 1322, "not-read");
#endif
#if defined(SPECIFIC_WORDS)
    {
        uint32_t words[5] = SPECIFIC_WORDS;
        uint32_t offset;
        memcpy(&offset, out + 1316, 4);
        memcpy(out + offset, words, sizeof words);
    }
#elif defined(NO_SPECIFIC)
    w = 0;
    memcpy(out + 1316, &w, 4);
#endif
    return 0;
}

#ifdef INIT_NAME
int INIT_NAME(void *in, void *out) {
    ++testInitCalls;
    testLastInitIn = in;
    testLastInitOut = out;
    return testInitResult;
}
#endif

int piTerminate(void) {
    ++testTerminateCalls;
    return 77;
}

#if defined(PLUGIN_IMAGE)
int piImgQueryDisk(void) {
    return 9;
}
#endif
#if defined(PLUGIN_SNAPSHOT)
/* Exported, but this platform leaves its slot empty. */
int zimInitializeSnapshotSet(void) {
    return 3;
}
#endif
#endif /* NO_QUERY */

int testPluginPresent(void) {
    return 1;
}
