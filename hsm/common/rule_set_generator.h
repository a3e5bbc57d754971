// The placement rule set of a managed file system in multi-server mode:
// <file system>/.Tarnwell/multiserver/ruleset/BasicRuleSet, in the policy
// language of the cluster file system.  It holds the thresholds HT, LT and
// PM, fixed macros, the external pool 'hsm' with the rule for files that
// carry no server name, and one external pool and rule per listed server in
// list order.  Only the thresholds are carried over from the file being
// replaced (90, 80 and 70 without one).
//
// The new text is written to a temporary file in the rule-set directory and
// renamed over the old one, so the file system always has a whole rule set.
// Server names that may not name a server (server_list.h) get no rule.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/string_stream.h"
#include "hsm/common/server_list.h"

#define RULESET_DIR ".Tarnwell/multiserver/ruleset"
#define MULTISERVER_EXEC_SCRIPT "/opt/velmar/zim/client/hsm/multiserver/bin/hsmExecScript.pl"

extern const std::string coStrHT;
extern const std::string coStrLT;
extern const std::string coStrPP;
extern const std::string coStrRuleSetFile;

constexpr uint16_t RULESET_DEFAULT_HT = 90;
constexpr uint16_t RULESET_DEFAULT_LT = 80;
constexpr uint16_t RULESET_DEFAULT_PM = 70;
constexpr uint16_t RULESET_NO_THRESHOLD = 65535;

class VREXRuleSetGenerator {
public:
    enum TagType { TAG_PRIVATE = 0, TAG_PUBLIC = 1, TAG_PRIVATE_RULES = 2, TAG_BEGIN = 3,
                   TAG_END = 4, TAG_TEXT = 5 };

    explicit VREXRuleSetGenerator(const std::string &fileSystem);
    virtual ~VREXRuleSetGenerator();

    // The whole regeneration from the list's entries; 1, or 0 when the new
    // file cannot be written (the old one then stays).
    int updateRuleSet(ServerList::Entries *entries);
    int generateBasicRuleSet(uint16_t ht, uint16_t lt, uint16_t pm);
    int generateRuleSetForServer(const std::string &server);

    uint16_t readHighThresholdFromRuleFile();
    uint16_t readLowThresholdFromRuleFile();
    uint16_t readPremigThresholdFromRuleFile();
    // The number in the (at most three) characters after the key on the
    // first line of the rule-set file that holds it; 65535 when none.
    uint16_t findThresholdInRuleFile(std::string key);

    std::string getTag(int type);
    std::string getTag(int type, const std::string &text);
    std::string getDefineThreshold(const std::string &macro, uint16_t value);
    std::string getDefineExclude();
    std::string getDefineWeightFactor();
    std::string getDefineAge();
    std::string getDefineByte();
    std::string getDefinePremig();
    std::string getDefineMig();
    std::string getDefineServer();
    std::string getDefineDefaultRule();

    bool removeRuleSetFile();
    bool writeRuleSetToFile();

    const std::string &getRuleSetFile() const { return ruleSetFile_; }
    std::string getText() const { return text_.str(); }

private:
    std::string ruleSetFile_;
    zimostringstream text_;
    std::string fileSystem_;
};

// The threshold in the text after a key as the rule-set reader takes it: at
// most three characters, blanks skipped, digits up to the first other
// character; 65535 when there are none.
uint16_t ruleSetThresholdValue(const std::string &afterKey);
