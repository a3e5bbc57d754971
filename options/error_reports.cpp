// Error reports and command prompts.
#include "options/error_reports.h"

#include <cstdio>
#include <cstring>

#include "fileio/client_misc.h"
#include "fileio/file_subsystem_info.h"
#include "foundation/global_rc.h"
#include "foundation/guarded_memory.h"
#include "foundation/strings.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "options/console_input.h"
#include "options/global_options.h"
#include "options/option_files.h"
#include "options/option_object.h"
#include "platform/fixed_answers.h"
#include "taskstatus/rc_log.h"

// Turns return codes into messages and runs the key and mount prompts. An option-error report
// picks a plan for its code, and showPlan prints it after hiding the value of a secret option; the
// entry points differ in plan, stream and framing. ProcessError2 serves general return codes: it
// records the mapped message as the global return code, then logs it unless the code is handled on
// the spot. The prompts read menu answers through CheckResp and repeat until an answer or a
// failure ends them.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// ---- Option-error reports ------------------------------------------------------

// What a report shows after (or instead of) the header message 1036.
enum Insert { NO_INSERT, FILE_NAME, CLUSTER_RS };
struct Step {
    unsigned message;
    Insert insert;
};
// Steps left out of an initializer are zero, so a plan with one message ends itself; a plan with
// two ends at the array bound.
struct Plan {
    bool header;   // message 1036 first
    Step steps[2]; // message 0 ends the list
};

// The messages both reports show alike.
struct PlanRow {
    int rc;
    Plan plan;
};
// For example, 406 shows only 1035 with the file name, while 400 shows the header and then 1038.
const PlanRow sharedPlans[] = {
    {102, {false, {{1098, NO_INSERT}}}},
    {162, {false, {{1251, NO_INSERT}}}},
    {405, {false, {{1218, NO_INSERT}}}},
    {406, {false, {{1035, FILE_NAME}}}},
    {409, {false, {{1217, NO_INSERT}}}},
    {421, {false, {{1156, FILE_NAME}}}},
    {600, {false, {{1131, NO_INSERT}}}},
    {601, {false, {{1130, NO_INSERT}}}},
    {4604, {false, {{1480, NO_INSERT}}}},
    {148, {true, {{1041, NO_INSERT}}}},
    {149, {true, {{1042, NO_INSERT}}}},
    {400, {true, {{1038, NO_INSERT}}}},
    {402, {true, {{1043, NO_INSERT}}}},
    {408, {true, {{1219, NO_INSERT}}}},
    {410, {true, {{1037, NO_INSERT}}}},
    {412, {true, {{1040, NO_INSERT}}}},
    {420, {true, {{MSG_ERROR_STORED_EARLIER, NO_INSERT}}}},
};

// The shared plan of rc; the header alone for a code without one.
Plan sharedPlan(int rc) {
    for (const PlanRow &row : sharedPlans)
        if (row.rc == rc)
            return row.plan;
    // Both steps are zero here, so an unlisted code still reports keyword, file and line through
    // the header.
    return {true, {}};
}

// The messages of the command-line report of rc.
Plan commandLinePlan(int rc) {
    switch (rc) {
    case 401:
        return {false, {{990, FILE_NAME}}};
    case 424:
        return {false, {{1465, NO_INSERT}}};
    case 425:
        return {false, {{1466, NO_INSERT}}};
    case 430:
        return {false, {{7904, NO_INSERT}}};
    case 4600:
    case 4601:
    case 4602:
    case 4603:
        // The four codes map to consecutive messages: 4600 gives 1476 and 4603 gives 1479.
        return {false, {{static_cast<unsigned>(1476 + rc - 4600), NO_INSERT}}};
    case 4605:
        return {false, {{1481, NO_INSERT}}};
    case 4606:
        return {false, {{1482, CLUSTER_RS}}};
    case 411:
        return {true, {{1039, NO_INSERT}, {1040, NO_INSERT}}};
    default:
        return sharedPlan(rc); // 419 and any other code: the header alone
    }
}

// The messages of the space-management report of rc.
Plan spaceManagementPlan(int rc) {
    switch (rc) {
    case 419:
        return {true, {{262, NO_INSERT}}};
    case 411:
        // Only the first of the two messages that the command-line plan shows for 411.
        return {true, {{1039, NO_INSERT}}};
    default:
        return sharedPlan(rc); // 401, 424, 425, 430, 4600 to 4603, 4605, 4606 ...: the header
    }
}

// The keyword as it may be shown, and whether it names a secret option.  A
// keyword written with its value ("PASSWORD=...") is shown without it.
struct ShownKeyword {
    char text[OPTF_TOKEN_SIZE];
    bool secret;
};

// The option is looked up by a second copy without leading dashes and value, in upper case:
// "-password=abc" is looked up as PASSWORD. If that option is secret, the shown text becomes
// "-password"; otherwise it stays as written.
void showKeyword(const char *keyword, ShownKeyword *out) {
    out->text[0] = '\0';
    out->secret = false;
    if (keyword == nullptr)
        return;
    snprintf(out->text, sizeof out->text, "%s", keyword);
    char word[OPTF_TOKEN_SIZE];
    const char *start = out->text;
    while (*start == '-')
        start++;
    snprintf(word, sizeof word, "%s", start);
    char *equals = strchr(word, '=');
    if (equals != nullptr)
        *equals = '\0';
    StrUpper7Bit(word);
    int id = optGetOptionId(word);
    // The range is tested before the cast, because a negative or large id would turn into some
    // other 16-bit number.
    if (id > 0 && id < 999 && optIsSecretOption(static_cast<uint16_t>(id))) {
        out->secret = true;
        char *cut = strchr(out->text, '=');
        if (cut != nullptr)
            *cut = '\0';
    }
}

// The line text as it may be shown: "KEYWORD ****" for a secret option.
const char *showLine(const ShownKeyword &keyword, const char *line, char *buffer, unsigned size) {
    if (line == nullptr)
        return nullptr;
    // The whole line is replaced, not just the value, so nothing of the original text gets through
    // whatever its layout.
    if (keyword.secret) {
        snprintf(buffer, size, "%s ****", keyword.text);
        return buffer;
    }
    return optSafeLine(line, buffer, size);
}

// Holds borrowed pointers only; the texts must outlive the showPlan call.
struct Report {
    int rc;
    int line;
    const char *keyword;
    const char *lineText;
    const char *fileName;
};

// Shows the messages of plan on stream, message 297 always on standard
// output; a null stream is standard output through the message object.
int showPlan(const Plan &plan, const Report &r, FILE *stream, const char *missingLine) {
    ShownKeyword keyword;
    showKeyword(r.keyword, &keyword);
    char lineBuffer[OPTF_LINE_SIZE + 8];
    const char *line = showLine(keyword, r.lineText, lineBuffer, sizeof lineBuffer);
    // With a missingLine text, both a null and an empty line are replaced by it; without one, a
    // null line becomes empty.
    if (line == nullptr || (missingLine != nullptr && line[0] == '\0'))
        line = missingLine != nullptr ? missingLine : "";
    const char *file = r.fileName != nullptr ? r.fileName : "";

    // The inserts are passed on unchanged, so their types must fit what the message expects.
    auto show = [](FILE *to, unsigned number, auto... inserts) {
        return to == nullptr ? nlprintf(number, inserts...) : nlfprintf(to, number, inserts...);
    };

    // Each message overwrites this, so the caller gets the result of the last one shown.
    int result = r.rc;
    if (plan.header)
        result = show(stream, MSG_OPTION_HEADER, keyword.text, file, r.line, line);
    for (const Step &step : plan.steps) {
        if (step.message == 0)
            break;
        FILE *to = step.message == MSG_ERROR_STORED_EARLIER ? nullptr : stream;
        switch (step.insert) {
        case FILE_NAME:
            result = show(to, step.message, file);
            break;
        case CLUSTER_RS:
            result = show(to, step.message, fsubGetClusterRS());
            break;
        default:
            result = show(to, step.message);
            break;
        }
    }
    return result;
}

// ---- Key prompt ----------------------------------------------------------------------

// Shows the key menu of mode and reads the choice: 0 to go on and ask for
// the key, or the result that ends the prompt.
int keyMenu(int mode) {
    if (mode == 0) {
        nlprintf(11401);
        nlprintf(18510, 1);
        nlprintf(11410);
        nlprintf(11418);
        // Any answer other than 2 or 0 goes on to ask for the key.
        int choice = CheckResp(11418, nullptr);
        if (choice == 2 || choice == 0) // quit, or no answer
            return QVC_KEY_CANCEL;
        return 0;
    }
    if (mode == 1) {
        nlprintf(11401);
        nlprintf(18510, 1);
        nlprintf(12981, 2);
        nlprintf(12982, 3);
        nlprintf(11410);
        nlprintf(11421);
        switch (CheckResp(11421, nullptr)) {
        case 2:
            return QVC_KEY_SKIP;
        case 3:
            return QVC_KEY_SKIP_ALL;
        case 4:
        case 0:
            return QVC_KEY_CANCEL; // quit, or no answer
        default:
            return 0;
        }
    }
    // Other modes have no menu and go straight to the key entry.
    return 0;
}

// Shows msg on standard error after a newline.
void keyMessage(unsigned number) {
    // With echo off the user's Enter does not move the cursor, so the message first starts a new
    // line.
    fputs("\n", stderr);
    nlfprintf(stderr, number);
    fflush(stderr);
}

} // namespace

int clReportOptionError(optError *err) {
    if (err == nullptr)
        return 109;
    Report r{err->rc, static_cast<int>(err->lineNumber), err->keyword, err->lineText,
             err->fileName};
    // The null stream selects the message object, and without a replacement text a missing line is
    // shown as empty.
    return showPlan(commandLinePlan(err->rc), r, nullptr, nullptr);
}

int ReportOptionErrorEx(int rc, int line, const char *keyword, const char *lineText,
                        const char *fileName) {
    Report r{rc, line, keyword, lineText, fileName};
    nlfprintf(stderr, MSG_OPTION_FRAME);
    showPlan(spaceManagementPlan(rc), r, stderr, "Not Supplied");
    // The closing frame is shown whatever the plan printed, and its result is the one returned.
    return nlfprintf(stderr, MSG_OPTION_FRAME);
}

int ReportOptionError(int rc, int line, const char *keyword, const char *lineText,
                      const char *fileName) {
    // Without a copy nothing is reported and the caller gets 102, which is not a result of showing
    // a message.
    char *copy = StrDup(keyword);
    if (copy == nullptr)
        return 102;
    int result = ReportOptionErrorEx(rc, line, copy, lineText, fileName);
    VUD_FREE(copy);
    return result;
}

int ReportOptionError(int rc, int line, const wchar_t *keyword, const char *lineText,
                      const char *fileName) {
    // The report works on char text, so the wide keyword is converted first; the typed null
    // pointer selects the StrDup form that takes wide text.
    char *copy = StrDup(static_cast<char *>(nullptr), keyword);
    if (copy == nullptr)
        return 102;
    int result = ReportOptionErrorEx(rc, line, copy, lineText, fileName);
    VUD_FREE(copy);
    return result;
}

// ---- Return-code report ------------------------------------------------------------------

int ProcessError2(int rc, Sess_o *session, const char *object, const char *text2, const char *text3,
                  int flag, const char *sourceFile, uint16_t sourceLine) {
    if (TR_ENTER && TR_DEBUG) {
        // The trace shows the bare file name: "src/a.cpp" becomes "a.cpp", a name without a slash
        // is used whole, and null is shown as empty.
        const char *shortName = sourceFile != nullptr ? strrchr(sourceFile, '/') : nullptr;
        shortName = shortName != nullptr ? shortName + 1 : sourceFile;
        TRACE(TR_DEBUG, "ProcessError2: rc=%d, from=%s(%d)", rc, shortName ? shortName : "",
              sourceLine);
    }
    uint16_t message = ZolRCMap::ccMap(rc);
    // Done before the switch, so the codes that return early without logging still update the
    // global return code.
    int result = GlobalRC::Instance()->set(message);
    switch (rc) {
    case 0:
    case 121:
    case 144:
    case 159:
        return result;
    case 168:
        // This code goes straight to standard error and skips the log. The options may not exist
        // yet, in which case the server name is empty.
        return nlfprintf(stderr, MSG_SERVER_UNREACHED,
                         optionsP != nullptr ? optionsP->servername : "");
    default:
        break;
    }
    result = ZolRCLog::ccLog(session, 15, message, rc, object, text2, text3, flag, 340);
    // The abort follows the log call, so the out-of-memory message is issued first.
    if (rc == 102)
        psOutOfMemoryAbort();
    return result;
}

// ---- Key prompt ------------------------------------------------------------------------------

int qvcKeyPrompt(char *keyOut, int mode) {
    if (keyOut == nullptr)
        return 109;
    char *first = static_cast<char *>(VUD_MALLOC(QVC_KEY_SIZE));
    char *second = static_cast<char *>(VUD_MALLOC(QVC_KEY_SIZE));
    if (first == nullptr || second == nullptr) {
        // One of the two allocations may have succeeded and must be released.
        if (first != nullptr)
            VUD_FREE(first);
        if (second != nullptr)
            VUD_FREE(second);
        return 102;
    }

    int result;
    // Every round begins with the menu, so the user can still quit after a rejected key.
    // Differing, invalid or empty keys start another round; a menu result, a terminal failure or
    // an accepted key leaves the loop.
    for (;;) {
        result = keyMenu(mode);
        if (result != 0)
            break;

        // Cleared in every round because the whole buffer is copied out at the end; otherwise the
        // tail of a longer, rejected key could follow the terminator.
        memset(first, 0, QVC_KEY_SIZE);
        memset(second, 0, QVC_KEY_SIZE);
        keyMessage(11413);
        if (clUtReadPasswordCS(first, QVC_KEY_SIZE) != 0) {
            // Without a usable terminal no key can come: stop instead of
            // asking again.
            keyMessage(MSG_KEY_TTY_FAILED);
            result = QVC_KEY_CANCEL;
            break;
        }
        keyMessage(11414);
        unsigned error = 0;
        bool terminalFailed = false;
        if (clUtReadPasswordCS(second, QVC_KEY_SIZE) != 0) {
            error = MSG_KEY_TTY_FAILED;
            terminalFailed = true;
        } else if (strcmp(first, second) != 0) {
            error = MSG_KEYS_DIFFER;
        } else if (mode == 0 && !isValidEncryptPwd(first) && !TEST_DISABLEVALIDATIONENCRKEY.set) {
            // Only mode 0 checks the form of the key, and the test flag switches that check off.
            error = MSG_KEY_NOT_VALID;
        }

        if (error == 0) {
            fputs("\n", stderr);
            // Two empty entries match, but they are no key: the menu comes back without an error
            // message.
            if (first[0] == '\0')
                continue;
            // Copies the full size, not just the text, so keyOut must have room for QVC_KEY_SIZE
            // bytes. It is left untouched on every other way out.
            memcpy(keyOut, first, QVC_KEY_SIZE);
            result = 0;
            break;
        }
        keyMessage(error);
        GlobalRC::Instance()->set(static_cast<int>(error));
        fputs("\n\n", stderr);
        // Differing or invalid keys can be typed again, but a terminal that failed would fail in
        // the next round too.
        if (terminalFailed) {
            result = QVC_KEY_CANCEL;
            break;
        }
    }

    // Every way out of the loop passes here. A plain memset right before the free could be
    // optimized away, leaving the keys in the heap.
    explicit_bzero(first, QVC_KEY_SIZE);
    explicit_bzero(second, QVC_KEY_SIZE);
    VUD_FREE(first);
    VUD_FREE(second);
    return result;
}

// ---- Mount prompt
// --------------------------------------------------------------------------------

int ciDoMountPrompt(const char *text1, const char *text2, const char *text3, int skipAllowed,
                    int option4Allowed) {
    nlprintf(11381);
    nlprintf(11382);
    nlprintf(11383, text1 != nullptr ? text1 : "");
    nlprintf(11384, text2 != nullptr ? text2 : "");
    nlprintf(11385, text3 != nullptr ? text3 : "");
    nlprintf(11401);
    nlprintf(11387, 1);
    nlprintf(11388, 2);
    // Items 3 and 4 keep their numbers when they are not allowed and only change their text, so
    // the later choices do not shift.
    nlprintf(skipAllowed ? 11406 : 11393, 3);
    nlprintf(option4Allowed ? 11390 : 11394, 4);
    nlprintf(11391, 5);
    nlprintf(11410);
    // Only the question is repeated after an unusable answer; the menu above is shown once.
    for (;;) {
        nlprintf(11423);
        switch (CheckResp(11423, nullptr)) {
        case 1:
            return MOUNT_CHOICE_1;
        case 2:
            return MOUNT_CHOICE_2;
        case 3:
            // A choice that is not allowed counts as a wrong answer and leads to the question
            // again.
            if (skipAllowed)
                return MOUNT_CHOICE_SKIP;
            break;
        case 4:
            if (option4Allowed)
                return MOUNT_CHOICE_4;
            break;
        case 5:
            return MOUNT_CHOICE_5;
        case 6:
            return MOUNT_CHOICE_QUIT;
        // This must leave the loop, since at the end of input the question would otherwise repeat
        // forever.
        case 0:
            // No answer can come (input ended, or the prompt has no choices).
            TRACE(TR_GENERAL, "ciDoMountPrompt: no answer, quitting\n");
            return MOUNT_CHOICE_QUIT;
        default:
            break;
        }
    }
}

// ---- Output primitives
// ------------------------------------------------------------------------------

uint8_t putString(const uint8_t *text) {
    // The count has the type that doBackSpace takes, so the result can be handed to it to move
    // back over a text of up to 255 bytes.
    uint8_t written = 0;
    if (text == nullptr)
        return 0;
    for (const uint8_t *p = text; *p != '\0'; p++) {
        fputc(*p, stdout);
        written++;
    }
    return written;
}

void doBackSpace(uint8_t count, int erase) {
    for (unsigned i = 0; i < count; i++) {
        fputc('\b', stdout);
        // The blank overwrites the character but moves the cursor right again, hence the second
        // backspace; each round ends one column further left, with or without erasing.
        if (erase) {
            fputc(' ', stdout);
            fputc('\b', stdout);
        }
    }
}

// The answer is fixed and no argument is read, so null pointers are accepted.
int pkPickHandler(void *, char *, int) {
    return PICK_NOT_OFFERED;
}

// Gives the same fixed answer and leaves the list and the text untouched.
int pkPickTopGroup(LinkedList_t *, char *) {
    return PICK_NOT_OFFERED;
}
