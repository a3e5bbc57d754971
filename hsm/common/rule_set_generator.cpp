// The placement rule-set generator.
#include "hsm/common/rule_set_generator.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "hsm/common/program_identity.h"
#include "messages/trace.h"

// Builds the placement rule set of one file system as text and installs it as a file in the
// RULESET_DIR directory below that file system. updateRuleSet drives the work: it reads the three
// thresholds from the present file, generates the macros and the default rule, adds one rule per
// server, and replaces the file. The generating methods append to the shared stream text_, which
// nothing here empties, so one object builds one rule set and the basic part has to come first.
// Reading depends on the exact form in which getDefineThreshold writes the thresholds.
static const char trSrcFile[] = __FILE_NAME__;

// Traces when either trace class is on. The do/while wrapper makes the macro a single statement,
// so it can stand in an if/else without braces, as in the constructor.
#define MS_TRACE(...)                                                                             \
    do {                                                                                          \
        if (TR_SM || TR_SMMULTISERVER)                                                            \
            TRACE_Fkt(trSrcFile, __LINE__)(1, __VA_ARGS__);                                       \
    } while (0)

// These texts are macro names in the generated file. The rules spell them out again in
// THRESHOLD(HT,LT,PM), so a change here has to be made there as well.
const std::string coStrHT = "HT";
const std::string coStrLT = "LT";
const std::string coStrPP = "PM";
const std::string coStrRuleSetFile = "BasicRuleSet";

namespace {

// Longest line of a rule-set file that is looked at for a threshold.
constexpr size_t RULE_LINE_MAX = 65536;
constexpr unsigned RULESET_FILE_MODE = 0644;

const char *who() { return hsmWhoAmI(nullptr); }

// The literals are joined at compile time, so MULTISERVER_EXEC_SCRIPT has to be a string literal.
const char EXEC_PART[] = "EXEC '" MULTISERVER_EXEC_SCRIPT " '";

} // namespace

// Looks at three characters only, enough for "100". "80)" gives 80 and " 5)" gives 5, while ")" or
// an empty text gives RULESET_NO_THRESHOLD. The number is not checked against a range; three
// digits reach at most 999, which fits the result type.
uint16_t ruleSetThresholdValue(const std::string &afterKey) {
    std::string part = afterKey.substr(0, 3);
    size_t i = 0;
    while (i < part.size() && (part[i] == ' ' || part[i] == '\t'))
        ++i;
    if (i == part.size() || part[i] < '0' || part[i] > '9')
        return RULESET_NO_THRESHOLD;
    unsigned value = 0;
    for (; i < part.size() && part[i] >= '0' && part[i] <= '9'; ++i)
        value = value * 10 + (unsigned)(part[i] - '0');
    return (uint16_t)value;
}

// Makes the rule set directory when it does not exist. A failure is only traced and the object is
// still constructed; the trouble then shows when writeRuleSetToFile cannot create its temporary
// file.
VREXRuleSetGenerator::VREXRuleSetGenerator(const std::string &fileSystem)
    : fileSystem_(fileSystem) {
    std::string dir = fileSystem + "/" + RULESET_DIR;
    ruleSetFile_ = dir + "/" + coStrRuleSetFile;
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        // mkdir's mode is reduced by the umask, so chmod sets the full mode afterwards. A
        // directory that already exists keeps its mode. Only the last path level is made, so the
        // parent has to exist.
        if (mkdir(dir.c_str(), MULTISERVER_DIR_MODE) == 0)
            chmod(dir.c_str(), MULTISERVER_DIR_MODE);
        else
            MS_TRACE("(%s:%s): MULTISERV_ERROR : couldn't create rule set directory: %s\n", who(),
                     "VREXRuleSetGenerator", dir.c_str());
    }
}

VREXRuleSetGenerator::~VREXRuleSetGenerator() = default;

std::string VREXRuleSetGenerator::getTag(int type) { return getTag(type, ""); }

// Only TAG_TEXT uses text; an unknown type gives a comment line with an empty title.
std::string VREXRuleSetGenerator::getTag(int type, const std::string &text) {
    const char *body = "";
    switch (type) {
    case TAG_PRIVATE:
        body = "PRIVATE";
        break;
    case TAG_PUBLIC:
        body = "PUBLIC";
        break;
    case TAG_PRIVATE_RULES:
        body = "PRIVATE RULES";
        break;
    case TAG_BEGIN:
        body = "BEGIN";
        break;
    case TAG_END:
        body = "END";
        break;
    case TAG_TEXT:
        body = text.c_str();
        break;
    default:
        break;
    }
    return std::string("/*=== ") + body + " ===*/\n";
}

// Writes for instance "define(HT,80)". The read methods search for "define(HT," literally, so an
// added blank or a changed bracket would make them miss the value and fall back to the default.
std::string VREXRuleSetGenerator::getDefineThreshold(const std::string &macro, uint16_t value) {
    return "define(" + macro + "," + std::to_string(value) + ")\n";
}

// Keeps files below a .Tarnwell directory and files with vuderror.log in their name out of
// migration. Both kinds of rule refer to the macro by this exact spelling.
std::string VREXRuleSetGenerator::getDefineExclude() {
    return "define(exlude_list,\n"
           "   (PATH_NAME LIKE '%/.Tarnwell/%'\n"
           "   OR NAME LIKE '%vuderror.log%'))\n";
}

// The first matching case wins. A file of 5 MB last used 10 days ago weighs 50, or 500 when
// premigrated; one under 1 MB weighs just its age, premigrated or not; one used within the last
// day weighs 0. The three macros used here are defined further down the rule set, ahead of the
// rules.
std::string VREXRuleSetGenerator::getDefineWeightFactor() {
    return "define(weight_expression,\n"
           "   (CASE\n"
           "      WHEN access_age <= 1  THEN 0\n"
           "      WHEN mb_allocated < 1 THEN access_age\n"
           "      WHEN is_premigrated   THEN mb_allocated * access_age * 10\n"
           "      ELSE                       mb_allocated * access_age\n"
           "   END))\n";
}

std::string VREXRuleSetGenerator::getDefineAge() {
    return "define(access_age,\n"
           "   (DAYS(CURRENT_TIMESTAMP) - DAYS(ACCESS_TIME)))\n";
}

// A file with no space allocated comes out as 0, which the weight's "mb_allocated < 1" case
// catches, so that its weight is not multiplied down to 0.
std::string VREXRuleSetGenerator::getDefineByte() {
    return "define(mb_allocated,\n"
           "   (INTEGER(KB_ALLOCATED / 1024)))\n";
}

std::string VREXRuleSetGenerator::getDefinePremig() {
    return "define(is_premigrated,\n"
           "   (MISC_ATTRIBUTES LIKE '96' AND MISC_ATTRIBUTES NOT LIKE '%V%'))\n";
}

std::string VREXRuleSetGenerator::getDefineMig() {
    return "define(is_migrated,\n"
           "   (MISC_ATTRIBUTES LIKE '%V%'))\n";
}

// The default rule takes files where this attribute is NULL, and each server rule compares it with
// its own name.
std::string VREXRuleSetGenerator::getDefineServer() {
    return "define(servername,\n"
           "   (XATTR('dmapi.KIVServ')))\n";
}

// Covers the files that have no server recorded. The thresholds, weight and exclusions are macros,
// so this text works only after the definitions that generateBasicRuleSet puts before it.
std::string VREXRuleSetGenerator::getDefineDefaultRule() {
    return std::string("RULE EXTERNAL POOL 'hsm' ") + EXEC_PART + "OPTS '-v'\n"
           "\n"
           "RULE 'MigrateDefaulServer' MIGRATE\n"
           "     FROM POOL 'system'\n"
           "           THRESHOLD(HT,LT,PM)\n"
           "           WEIGHT(weight_expression)\n"
           "     TO POOL 'hsm'\n"
           "           WHERE NOT (exlude_list)\n"
           "               AND NOT (is_migrated)\n"
           "               AND (servername) IS NULL\n"
           "\n";
}

// All three thresholds have the same type, so the compiler will not notice swapped arguments: the
// order is high, low, premigration. The array fixes the order of the sections in the file, and the
// result is always 1.
int VREXRuleSetGenerator::generateBasicRuleSet(uint16_t ht, uint16_t lt, uint16_t pm) {
    const std::string sections[] = {
        getTag(TAG_PUBLIC),
        getDefineThreshold(coStrHT, ht),
        getDefineThreshold(coStrLT, lt),
        getDefineThreshold(coStrPP, pm),
        getDefineExclude(),
        getDefineWeightFactor(),
        getTag(TAG_PRIVATE),
        getDefineAge(),
        getDefineByte(),
        getDefinePremig(),
        getDefineMig(),
        getDefineServer(),
        getTag(TAG_PRIVATE_RULES),
        getDefineDefaultRule(),
    };
    for (const std::string &section : sections)
        text_ << section << "\n";
    MS_TRACE("(%s:%s): basic rule set was generated with thresholds settings HT:%d , LT:%d , "
             "PT:%d\n",
             who(), "generateBasicRuleSet", ht, lt, pm);
    MS_TRACE("(%s:%s): basic rule set :\n%s\n", who(), "generateBasicRuleSet",
             text_.str().c_str());
    return 1;
}

// The name goes between quotes and into the OPTS string, so it is checked before anything is
// appended. A refused name adds no rule but still returns 1, and updateRuleSet carries on with the
// other servers.
int VREXRuleSetGenerator::generateRuleSetForServer(const std::string &server) {
    if (!isValidServerName(server)) {
        MS_TRACE("(%s:%s): MULTISERV_ERROR : no rule for an invalid server name\n", who(),
                 "generateRuleSetForServer");
        return 1;
    }
    const std::string &s = server;
    text_ << "RULE EXTERNAL POOL '" << s << "' " << EXEC_PART << "OPTS '-v -server " << s
          << "'\n"
          << "\n"
          << "RULE '" << s << "' MIGRATE\n"
          << "     FROM POOL 'system'\n"
          << "           THRESHOLD(HT,LT,PM)\n"
          << "           WEIGHT(weight_expression)\n"
          << "     TO POOL '" << s << "'\n"
          << "           WHERE NOT (exlude_list)\n"
          << "               AND NOT (is_migrated)\n"
          << "               AND (servername) LIKE '" << s << "%'\n"
          << "\n";
    MS_TRACE("(%s:%s): rule set for server %s was generated\n", who(),
             "generateRuleSetForServer", s.c_str());
    MS_TRACE("(%s:%s): rule for server %s:\n%s\n", who(), "generateRuleSetForServer", s.c_str(),
             text_.str().c_str());
    return 1;
}

// The first line containing key decides, even if no number follows it; later lines are not
// searched. A file that cannot be opened gives RULESET_NO_THRESHOLD, like a missing key.
uint16_t VREXRuleSetGenerator::findThresholdInRuleFile(std::string key) {
    uint16_t result = RULESET_NO_THRESHOLD;
    std::ifstream in(ruleSetFile_);
    if (!in)
        return result;
    std::string line;
    while (in.good()) {
        // One line, at most RULE_LINE_MAX characters of it looked at.
        line.clear();
        char c;
        // Tells an empty line, which is skipped, from the end of the file, which ends the search.
        // A last line without a newline is still examined.
        bool any = false;
        while (in.get(c)) {
            any = true;
            if (c == '\n')
                break;
            // Characters beyond the limit are read and dropped, so the tail of a long line is not
            // mistaken for a new line.
            if (line.size() < RULE_LINE_MAX)
                line.push_back(c);
        }
        if (!any)
            break;
        MS_TRACE("(%s:%s): Line from rule set file :\n %s \n", who(), "findThresholdInRuleFile",
                 line.c_str());
        size_t pos = line.find(key);
        if (pos == std::string::npos)
            continue;
        MS_TRACE("(%s:%s): Threshold string : %s found on position %d\n", who(),
                 "findThresholdInRuleFile", key.c_str(), (int)pos);
        // For "define(HT,90)" the key "define(HT," is 10 characters long, so this takes "90)".
        // With the key at the very end of the line the start equals the line's length, which
        // substr accepts and answers with an empty text.
        std::string after = line.substr(pos + key.size(), 3);
        MS_TRACE("(%s:%s): Threshold string value extracted : %s\n", who(),
                 "findThresholdInRuleFile", after.c_str());
        uint16_t value = ruleSetThresholdValue(after);
        if (value != RULESET_NO_THRESHOLD) {
            result = value;
            MS_TRACE("(%s:%s): Threshold string converted : %d\n", who(),
                     "findThresholdInRuleFile", result);
        }
        break;
    }
    return result;
}

// Like the two methods after it, returns the default when the file, the definition or its number
// is missing, so callers always get a usable value.
uint16_t VREXRuleSetGenerator::readHighThresholdFromRuleFile() {
    uint16_t v = findThresholdInRuleFile("define(" + coStrHT + ",");
    return v == RULESET_NO_THRESHOLD ? RULESET_DEFAULT_HT : v;
}

uint16_t VREXRuleSetGenerator::readLowThresholdFromRuleFile() {
    uint16_t v = findThresholdInRuleFile("define(" + coStrLT + ",");
    return v == RULESET_NO_THRESHOLD ? RULESET_DEFAULT_LT : v;
}

uint16_t VREXRuleSetGenerator::readPremigThresholdFromRuleFile() {
    uint16_t v = findThresholdInRuleFile("define(" + coStrPP + ",");
    return v == RULESET_NO_THRESHOLD ? RULESET_DEFAULT_PM : v;
}

bool VREXRuleSetGenerator::removeRuleSetFile() {
    int rc = unlink(ruleSetFile_.c_str());
    if (rc == 0) {
        MS_TRACE("(%s:%s): Removed rule set file : %s \n", who(), "removeRuleSetFile",
                 ruleSetFile_.c_str());
        return true;
    }
    // Copied before the trace call, which might change errno, because the ENOENT test below
    // depends on it.
    int err = errno;
    MS_TRACE("(%s:%s): MULTISERV_ERROR : couldn't remove rule set file : %s , rc(%d), errno(%d)\n",
             who(), "removeRuleSetFile", ruleSetFile_.c_str(), rc, err);
    // A file that is already gone counts as removed.
    if (err == ENOENT)
        return true;
    MS_TRACE("(%s:%s): MULTISERV_ERROR : couldn't remove rule set file %s!\n", who(),
             "removeRuleSetFile", ruleSetFile_.c_str());
    return false;
}

// Writes a temporary file beside the target and renames it over the target. Both are in one
// directory, hence normally on one file system, which rename needs to swap them in one step.
bool VREXRuleSetGenerator::writeRuleSetToFile() {
    std::string tmpl = ruleSetFile_ + ".XXXXXX";
    // mkstemp replaces the X characters inside tmpl itself, so tmpl afterwards holds the real name
    // for rename and unlink.
    int fd = mkstemp(tmpl.data());
    if (fd < 0)
        return false;
    std::string text = text_.str() + "\n";
    bool ok = true;
    for (size_t done = 0; ok && done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // write may take only part of the text, so the loop continues from done. A result of 0
        // counts as failure, as it would otherwise repeat forever.
        ok = n > 0;
        if (ok)
            done += (size_t)n;
    }
    // mkstemp creates the file readable by its owner only, so the mode is widened here. Mode and
    // fsync both come before the rename, so the final name never refers to a file that is
    // unreadable to others or not yet flushed.
    ok = ok && fchmod(fd, RULESET_FILE_MODE) == 0 && fsync(fd) == 0;
    // close stands first so that it runs even after an earlier failure; with ok in front, the
    // descriptor would leak.
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmpl.c_str(), ruleSetFile_.c_str()) != 0) {
        unlink(tmpl.c_str());
        return false;
    }
    return true;
}

// The thresholds have to be read first, since the write replaces the file that holds them. Values
// set there survive: "define(HT,85)" is written again as 85. Returns 1 on success and 0 when the
// write fails.
int VREXRuleSetGenerator::updateRuleSet(ServerList::Entries *entries) {
    uint16_t ht = readHighThresholdFromRuleFile();
    uint16_t lt = readLowThresholdFromRuleFile();
    uint16_t pm = readPremigThresholdFromRuleFile();
    generateBasicRuleSet(ht, lt, pm);
    // Without a list, the file gets the basic rule set alone.
    if (entries != nullptr)
        for (ServerListEntry *e : *entries)
            if (e != nullptr)
                generateRuleSetForServer(e->getServerName());
    // The new file replaces the old one in one step: there is no moment
    // without a rule set, and a failed write leaves the old one.
    if (!writeRuleSetToFile()) {
        MS_TRACE("(%s:%s): MULTISERV_ERROR : couldn't write new rule set file!\n", who(),
                 "updateRuleSet");
        return 0;
    }
    MS_TRACE("(%s:%s): old rule set file %s was removed!\n", who(), "updateRuleSet",
             ruleSetFile_.c_str());
    MS_TRACE("(%s:%s): new rule set file %s was created!\n", who(), "updateRuleSet",
             ruleSetFile_.c_str());
    return 1;
}
