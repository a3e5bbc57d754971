// Every message number the product's sources hand to a message function
// stands in the compiled catalogue, so no user ever reads "Message No ...
// could not be found" in its place.  The sources are read as text: each call
// of a message function whose number argument is a literal, a constant of
// upper-case name defined with a literal, or a choice (?:) between such, is
// checked.
#include "testing/build_paths.h"
#include <gtest/gtest.h>

#include <nl_types.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The message functions and the place (from 0) of their number argument.
const std::map<std::string, size_t> kMessageFunctions = {
    {"nlprintf", 0},      {"psLogNlsMsg", 0},   {"nlGetMsgSev", 0},   {"nlresponse", 0},
    {"nlapimsg", 0},      {"nlfprintf", 1},     {"nlvfprintf", 1},    {"nlMessage", 1},
    {"nlsprintf", 1},     {"nlvsprintf", 1},    {"nlEngsprintf", 1},  {"nlEngvsprintf", 1},
    {"nlLogMessage", 1},  {"nlLogsprintf", 1},  {"nlLogvsprintf", 1}, {"trNlsPrintf", 2},
    {"trNlsLogPrintf", 3}, {"cuLogEvent", 2},
    // The product's own functions that hand a number they are given on.
    {"ccLog", 2}, {"keyMessage", 0}, {"logNameMessage", 0}, {"messageText", 0},
    {"outOfSequence", 2}, {"sessCheckTransition", 2}, {"showAndLog", 0},
    {"cuListEnd", 2}, {"cuOutOfSequence", 2},
};

// One file in two forms of equal length: an offset in text is the same offset in raw, and the line
// breaks agree, so a line number counted in text is right for the file on disk.
struct Source {
    std::string path;
    std::string text; // comments and the contents of literals blanked out
    std::string raw;
};

// Blanks comments and the insides of string and character literals (keeping
// line breaks), so that brackets and commas in them do not count.
std::string blankCommentsAndLiterals(const std::string &in) {
    // Working on a full copy and only overwriting characters keeps every offset and line break in
    // place. The scan reads in, never out, so what has been blanked cannot change how the rest is
    // read.
    std::string out = in;
    size_t i = 0;
    auto blank = [&](size_t from, size_t to) {
        for (size_t k = from; k < to && k < out.size(); ++k)
            if (out[k] != '\n')
                out[k] = ' ';
    };
    while (i < in.size()) {
        if (in.compare(i, 2, "//") == 0) {
            size_t end = in.find('\n', i);
            // A line comment stops before its line break; one that is still open at the end of the
            // text is blanked up to the end.
            end = end == std::string::npos ? in.size() : end;
            blank(i, end);
            i = end;
        } else if (in.compare(i, 2, "/*") == 0) {
            size_t end = in.find("*/", i + 2);
            end = end == std::string::npos ? in.size() : end + 2;
            blank(i, end);
            i = end;
        } else if (in[i] == '"' || in[i] == '\'') {
            // A digit separator (1'000) is not a literal's start.
            if (in[i] == '\'' && i > 0 && isxdigit(static_cast<unsigned char>(in[i - 1]))) {
                // Only the separator itself is stepped over. Taken as an opening quote, it would
                // blank the code up to the next single quote.
                ++i;
                continue;
            }
            char quote = in[i];
            size_t k = i + 1;
            // A backslash takes the following character with it, so an escaped quote does not end
            // the literal. For a literal left open k can pass the end of the text, which blank()
            // allows for by checking out.size().
            while (k < in.size() && in[k] != quote) {
                if (in[k] == '\\')
                    ++k;
                ++k;
            }
            // The two quotes stay, so a string argument is still seen as a non-empty argument,
            // only with spaces inside.
            blank(i + 1, k);
            i = k + 1;
        } else {
            ++i;
        }
    }
    return out;
}

bool isIdentChar(char c) {
    return isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Text of white space alone gives an empty string; without that case substr would be called with
// npos and throw.
std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    size_t e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// The arguments of the call whose "(" is at open, split at top-level commas.
std::vector<std::string> callArguments(const std::string &text, size_t open) {
    // Expects text with literals already blanked, since a bracket or comma inside a string would
    // upset the depth. The outer brackets are left out and nested ones kept: "(a, f(b, c))" gives
    // "a" and "f(b, c)".
    std::vector<std::string> args;
    int depth = 0;
    std::string current;
    for (size_t i = open; i < text.size(); ++i) {
        char c = text[i];
        if (c == '(' || c == '[' || c == '{') {
            if (depth++ > 0)
                current += c;
        } else if (c == ')' || c == ']' || c == '}') {
            // Depth 0 means the bracket that closes the call itself. An empty call "()" therefore
            // gives one empty argument, not an empty list.
            if (--depth == 0) {
                args.push_back(trim(current));
                return args;
            }
            current += c;
        } else if (c == ',' && depth == 1) {
            args.push_back(trim(current));
            current.clear();
        } else {
            current += c;
        }
    }
    // The text ended before the call was closed. The caller sees fewer arguments than it needs and
    // passes over the call.
    return {};
}

// The alternatives an argument may stand for: itself, or both branches of a
// top-level choice.
std::vector<std::string> alternatives(const std::string &arg) {
    size_t question = arg.find('?');
    if (question == std::string::npos)
        return {arg};
    // The first single colon after the question mark parts the branches; the colons of "::" are
    // stepped over, so a qualified name stays whole. "full ? 11 : 12" gives "11" and "12", and the
    // condition is dropped. In a chained choice the second alternative is itself a choice, which
    // the caller takes for neither a literal nor a constant.
    for (size_t i = question + 1; i < arg.size(); ++i) {
        if (arg[i] == ':' && (i + 1 >= arg.size() || arg[i + 1] != ':') && arg[i - 1] != ':')
            return {trim(arg.substr(question + 1, i - question - 1)), trim(arg.substr(i + 1))};
    }
    // A question mark without a matching colon offers nothing to check.
    return {};
}

// Takes decimal digits with an optional u or l suffix, so "21155u" gives 21155, while "0x10" fails
// at the x. The value is set only when the result is true; callers leave it uninitialised until
// then.
bool isNumberLiteral(const std::string &s, long &value) {
    size_t digits = 0;
    while (digits < s.size() && isdigit(static_cast<unsigned char>(s[digits])))
        ++digits;
    if (digits == 0)
        return false;
    for (size_t i = digits; i < s.size(); ++i)
        if (s[i] != 'u' && s[i] != 'U' && s[i] != 'l' && s[i] != 'L')
            return false;
    value = std::stol(s.substr(0, digits));
    return true;
}

// Digits are allowed after the first character only. A name with a lower-case letter is refused,
// which keeps ordinary variables and parameters out of the scan.
bool isConstantName(const std::string &s) {
    if (s.empty() || !(isupper(static_cast<unsigned char>(s[0])) || s[0] == '_'))
        return false;
    for (char c : s)
        if (!(isupper(static_cast<unsigned char>(c)) || isdigit(static_cast<unsigned char>(c)) ||
              c == '_'))
            return false;
    return true;
}

// Tests use numbers that are missing on purpose, such as 4242, so their directories must stay out
// of the scan. Any name that begins with "build" is skipped as well, and so are hidden
// directories.
bool skippedDirectory(const fs::path &dir) {
    const std::string name = dir.filename().string();
    return name == "tests" || name == "testing" || name == "bench" || name.rfind("build", 0) == 0 ||
           name[0] == '.';
}

std::vector<Source> productSources() {
    std::vector<Source> sources;
    const fs::path root = vudtest::sourceDir();
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        if (it->is_directory()) {
            // This stops the iterator from entering the directory on its next step; a plain
            // continue would skip the entry but still walk its contents.
            if (skippedDirectory(it->path()))
                it.disable_recursion_pending();
            continue;
        }
        const std::string ext = it->path().extension().string();
        if (ext != ".cpp" && ext != ".h" && ext != ".c")
            continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        Source s;
        // The path relative to the root is both the key under which constantsOf() files a constant
        // and the start of the place named in a failure, so the two have to be formed alike.
        s.path = fs::relative(it->path(), root).string();
        s.raw = ss.str();
        s.text = blankCommentsAndLiterals(s.raw);
        sources.push_back(std::move(s));
    }
    return sources;
}

// Upper-case constants defined with a literal ("NAME = 123" in a constexpr or
// an enumeration, "#define NAME 123"), by name and file.
std::map<std::string, std::map<std::string, long>> constantsOf(const std::vector<Source> &sources) {
    // The same name may be defined in several files with different values, hence one map per name
    // keyed by file. Within one file a later definition replaces an earlier one.
    std::map<std::string, std::map<std::string, long>> constants;
    for (const Source &s : sources) {
        const std::string &t = s.text;
        for (size_t i = 0; i < t.size(); ++i) {
            // A name starts only where the character before it is not part of an identifier;
            // otherwise the tail of a longer name would count as a constant.
            if (!(isupper(static_cast<unsigned char>(t[i])) || t[i] == '_') ||
                (i > 0 && isIdentChar(t[i - 1])))
                continue;
            size_t end = i;
            while (end < t.size() && isIdentChar(t[end]))
                ++end;
            std::string name = t.substr(i, end - i);
            if (!isConstantName(name)) {
                i = end;
                continue;
            }
            size_t k = end;
            while (k < t.size() && (t[k] == ' ' || t[k] == '\t'))
                ++k;
            bool defined = false;
            // A single "=" marks a definition, "==" a comparison. After the name only blanks and
            // tabs are skipped, so the sign has to be on the same line.
            if (k < t.size() && t[k] == '=' && (k + 1 >= t.size() || t[k + 1] != '=')) {
                ++k;
                defined = true;
            } else {
                size_t lineStart = t.rfind('\n', i);
                lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
                std::string before = trim(t.substr(lineStart, i - lineStart));
                // At least one blank must follow the name: in "#define NAME(x)" the bracket comes
                // directly after it, k equals end, and the macro is not taken for a constant.
                defined = before == "#define" && k > end;
            }
            if (defined) {
                while (k < t.size() && (t[k] == ' ' || t[k] == '\t'))
                    ++k;
                size_t numberEnd = k;
                while (numberEnd < t.size() && isIdentChar(t[numberEnd]))
                    ++numberEnd;
                long value;
                // The token after the sign must be a literal as a whole. For "NAME = OTHER" or
                // "NAME = -1" nothing is recorded, and uses of that name are later passed over.
                if (isNumberLiteral(t.substr(k, numberEnd - k), value))
                    constants[name][s.path] = value;
            }
            // The loop's own ++i then steps over the character after the name, which is no
            // identifier character, so no name is missed.
            i = end;
        }
    }
    return constants;
}

struct Use {
    std::string where; // file:line
    long number;
};

// Constants are gathered from all the sources before any call is looked at, since a call may name
// a constant that is defined in a file read later.
std::vector<Use> messageNumbersUsed() {
    const std::vector<Source> sources = productSources();
    const auto constants = constantsOf(sources);
    std::vector<Use> uses;
    for (const Source &s : sources) {
        const std::string &t = s.text;
        for (const auto &[name, place] : kMessageFunctions) {
            for (size_t at = t.find(name); at != std::string::npos; at = t.find(name, at + 1)) {
                // The name must stand alone on both sides, or "nlprintf" would also be found
                // inside a longer identifier. Declarations pass this test too, but a parameter
                // such as "unsigned number" is neither a literal nor a constant name and drops out
                // below.
                if ((at > 0 && isIdentChar(t[at - 1])) ||
                    (at + name.size() < t.size() && isIdentChar(t[at + name.size()])))
                    continue;
                size_t open = at + name.size();
                while (open < t.size() && isspace(static_cast<unsigned char>(t[open])))
                    ++open;
                if (open >= t.size() || t[open] != '(')
                    continue;
                std::vector<std::string> args = callArguments(t, open);
                // Guards args[place]: too few arguments, or the empty list of a call that was
                // never closed.
                if (args.size() <= place)
                    continue;
                const std::string where =
                    s.path + ":" + std::to_string(1 + std::count(t.begin(), t.begin() + at, '\n'));
                for (const std::string &alt : alternatives(args[place])) {
                    long number;
                    if (isNumberLiteral(alt, number)) {
                        // Only a literal 0 is dropped; the value of a named constant is checked
                        // whatever it is.
                        if (number != 0) // no message
                            uses.push_back({where, number});
                    } else if (isConstantName(alt)) {
                        auto found = constants.find(alt);
                        // The name is defined nowhere with a literal, so there is no number to
                        // check.
                        if (found == constants.end())
                            continue;
                        // The file's own definition, else every definition.
                        auto own = found->second.find(s.path);
                        // Includes are not followed, so when the calling file has no definition of
                        // its own the scan cannot tell which one applies. Checking them all may
                        // report a value the call does not use, but it does not miss the one it
                        // does.
                        if (own != found->second.end()) {
                            uses.push_back({where + " (" + alt + ")", own->second});
                        } else {
                            for (const auto &[file, value] : found->second)
                                uses.push_back({where + " (" + alt + " of " + file + ")", value});
                        }
                    }
                }
            }
        }
    }
    return uses;
}

TEST(MessageNumbers, EveryNumberTheSourcesPassStandsInTheCatalogue) {
    nl_catd catalogue = catopen(vudtest::catalogPath().c_str(), 0);
    // catopen reports failure with -1 cast to its handle type, not with null.
    ASSERT_NE(reinterpret_cast<nl_catd>(-1), catalogue) << vudtest::catalogPath();
    const std::vector<Use> uses = messageNumbersUsed();
    std::set<long> numbers;
    for (const Use &use : uses) {
        numbers.insert(use.number);
        // catgets returns this very pointer when the message is not found, so the comparison below
        // is of addresses and not of text.
        const char *missing = "\x01";
        const char *text = catgets(catalogue, 1, static_cast<int>(use.number), missing);
        EXPECT_NE(missing, text) << "message " << use.number << " used at " << use.where
                                 << " is not in the catalogue";
    }
    catclose(catalogue);
    // The scan finds the calls: the numbers of the pool and option messages
    // among them.
    EXPECT_TRUE(numbers.count(21155)) << "the scan found no call of message 21155";
    // Without these checks a scan that found nothing, for instance after a change to the parsing
    // helpers, would pass with an empty list.
    EXPECT_TRUE(numbers.count(11099)) << "the scan found no call through a named constant";
    EXPECT_GT(numbers.size(), 100u);
}

} // namespace
