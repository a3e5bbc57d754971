// The include-exclude pattern compiler, the matcher and prefix test over
// compiled programs, and the display of a program as pattern text.
#include <climits>
#include <cstring>
#include <cwctype>

#include "foundation/guarded_memory.h"
#include "foundation/strings.h"
#include "messages/trace.h"
#include "restore/ie_internal.h"
#include "restore/incl_excl.h"

// Turns include-exclude patterns into small word programs, runs those programs against file names,
// and renders them back as text. The compiler writes a header word holding a minimum length and a
// wildcard count, then element codes with their operands, then an end code. The matcher reads the
// header first, to refuse short subjects and to size its backtrack stack, so the header must agree
// with the elements behind it. Narrow-character entry points convert to wide characters and hand
// over to the wide ones. Matching reports 1 or 0, and running out of memory also gives 0.
static const char trSrcFile[] = __FILE_NAME__;

// Nonzero lets matching ignore case, unless a caller passes exactCase 1, which overrides it.
int APIcaseInSensitive = 1;

// ---- Character sets ------------------------------------------------------------------------

int mxSetSpecialChars(int32_t dialect, specialchars *sc) {
    // A null or unknown dialect returns 109 before anything is written, so sc keeps its old
    // content on failure.
    if (sc == nullptr)
        return 109;
    int32_t sep = '/';
    int32_t drive = 0;
    int32_t single = '?';
    int32_t dirWild = '.';
    int32_t stored = dialect;
    switch (dialect) {
    case 11:
    case 21:
        single = '%';
        sep = 0;
        dirWild = 0;
        // Several dialect numbers share one character set and are stored under one number: 11
        // becomes 21 and 18 becomes 12. Code that later tests sc->dialect sees only the stored
        // number.
        stored = 21;
        break;
    case 12:
    case 18:
        stored = 12;
        break;
    case 20:
        drive = ':';
        break;
    case 22:
        sep = '\\';
        drive = ':';
        break;
    case 23:
    case 24:
        break;
    default:
        return 109;
    }
    sc->singleWild = single;
    sc->multiWild = '*';
    sc->dirSep = sep;
    sc->driveSep = drive;
    sc->classOpen = '[';
    sc->classRange = '-';
    sc->classClose = ']';
    sc->escape = '\\';
    sc->dirWildChar = dirWild;
    sc->uncLead1 = '\\';
    sc->uncLead2 = '\\';
    sc->prefixWild = '*';
    // For stored dialect 21 the field relativeAnywhere is left as the caller had it; otherwise it
    // is 0 for dialect 24 and 1 for the rest.
    if (stored != 21)
        sc->relativeAnywhere = stored == 24 ? 0 : 1;
    sc->dialect = stored;
    return 0;
}

// ---- Text conversion -----------------------------------------------------------------------

namespace {

// The next character of in (len bytes left) and its length in bytes.
wchar_t nextWide(const char *in, size_t len, mbstate_t *st, size_t *bytes) {
    wchar_t wc = 0;
    size_t n = mbrtowc(&wc, in, len, st);
    // A byte sequence the locale cannot decode, or one cut off by the end of the text, does not
    // stop the conversion. The shift state is reset and a single byte is taken as its own value,
    // for example 0xE9 as character 0xE9. The walk therefore advances by at least one byte per
    // call, which the loops of the callers rely on to end.
    if (n == 0 || n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
        *st = mbstate_t{};
        *bytes = 1;
        return static_cast<wchar_t>(static_cast<unsigned char>(*in));
    }
    *bytes = n;
    return wc;
}

} // namespace

// Counts characters with the same walk as ieToWide, so the result plus one is exactly the capacity
// ieToWide needs.
size_t ieWideLength(const char *in) {
    size_t count = 0;
    size_t len = strlen(in);
    mbstate_t st{};
    while (len > 0) {
        size_t bytes;
        nextWide(in, len, &st, &bytes);
        in += bytes;
        len -= bytes;
        count++;
    }
    return count;
}

// Returns the number of characters without the terminator, or -1 when the text and its terminator
// do not fit in cap characters. On overflow out becomes an empty string, not a truncated one; with
// cap 0 it is not touched.
long ieToWide(const char *in, wchar_t *out, size_t cap) {
    if (cap == 0)
        return -1;
    size_t len = strlen(in);
    size_t count = 0;
    mbstate_t st{};
    while (len > 0) {
        if (count + 1 >= cap) {
            out[0] = L'\0';
            return -1;
        }
        size_t bytes;
        out[count++] = nextWide(in, len, &st, &bytes);
        in += bytes;
        len -= bytes;
    }
    out[count] = L'\0';
    return static_cast<long>(count);
}

// The caller owns the copy and releases it with VUD_FREE; null means no memory.
wchar_t *ieWideDup(const char *in) {
    size_t n = ieWideLength(in);
    wchar_t *out =
        static_cast<wchar_t *>(VUD_MALLOC(static_cast<unsigned>((n + 1) * sizeof(wchar_t))));
    if (out != nullptr)
        ieToWide(in, out, n + 1);
    return out;
}

// Returns the bytes written without the terminator, or -1. After -1 the buffer may hold a partial
// text with no terminator, so the caller must not read it.
long ieToNarrow(const wchar_t *in, char *out, size_t cap) {
    size_t used = 0;
    mbstate_t st{};
    char one[MB_LEN_MAX];
    for (; *in != L'\0'; in++) {
        size_t n = wcrtomb(one, *in, &st);
        if (n == static_cast<size_t>(-1)) {
            st = mbstate_t{};
            // A character the locale cannot encode is written as one raw byte if its value fits in
            // a byte; a larger one fails the whole conversion.
            if (static_cast<uint32_t>(*in) > 0xFF)
                return -1;
            one[0] = static_cast<char>(*in);
            n = 1;
        }
        if (used + n + 1 > cap)
            return -1;
        memcpy(out + used, one, n);
        used += n;
    }
    if (used + 1 > cap)
        return -1;
    out[used] = '\0';
    return static_cast<long>(used);
}

// ---- Compiler ------------------------------------------------------------------------------

namespace {

// The program being written: every word checks the room left.
struct Emitter {
    uint32_t *out;
    int size;  // bytes
    int used;  // bytes
    bool full; // a word did not fit; nothing more is written

    // copychar: one word.
    bool word(uint32_t w) {
        // The full flag is sticky: once one word is refused, a later one is refused too. The
        // compiler can thus emit several words in a row and test for lack of room afterwards,
        // without leaving a gap in the program.
        if (full || used + 4 > size) {
            full = true;
            return false;
        }
        out[used / 4] = w;
        used += 4;
        return true;
    }
    // copyandbump: a block of words.
    bool block(const uint32_t *w, int count) {
        for (int i = 0; i < count; i++)
            if (!word(w[i]))
                return false;
        return true;
    }
    int index() const { return used / 4; }
};

// The order matters: the check at the end of mxCompile takes any state above ST_LITERAL as an
// unfinished pattern.
enum CompileState {
    ST_ORDINARY = 0,
    ST_LITERAL = 1,
    ST_CLASS_START = 2,
    ST_CLASS = 3,
    ST_DIRWILD = 4
};

} // namespace

// Makes one pass over the pattern with a small state machine. Literal runs and classes are opened
// with a zero count that is raised as characters arrive, so their lengths need not be known ahead.
// The character set is chosen from kind alone; the sc argument is not used. On an error *used
// stays 0 and out may hold an incomplete program that must not be run.
int mxCompile(const wchar_t *pattern, uint32_t *out, int outSize, int *used,
              const specialchars * /*sc*/, uint8_t kind) {
    if (used != nullptr)
        *used = 0;
    if (pattern == nullptr || out == nullptr || outSize < 0)
        return 109;
    specialchars cs{};
    mxSetSpecialChars(kind == MX_KIND_NAS ? 24 : 12, &cs);
    const bool dfs = kind == MX_KIND_DFS;
    const int dots = dfs ? 4 : 3;
    const wchar_t sep = static_cast<wchar_t>(cs.dirSep);

    Emitter e{out, outSize, 0, false};
    long minLength = 0;
    long closures = 0;
    // Reserves word 0 for the header, which can only be filled in once the whole pattern has been
    // counted.
    e.word(0);

    int state = ST_ORDINARY;
    int runCount = -1;   // word index of the open literal run's count
    int classCount = -1; // word index of the open class's member count
    uint32_t lastWord = 0;
    if (cs.relativeAnywhere && pattern[0] != sep) {
        const uint32_t prefix[] = {MX_OP_LITERAL, 1, static_cast<uint32_t>(sep), MX_OP_DIRWILD,
                                   MX_OP_LITERAL, 1, static_cast<uint32_t>(sep)};
        e.block(prefix, 7);
        lastWord = static_cast<uint32_t>(sep); // a "..." may follow at once
        closures++;
    }
    auto emit = [&](uint32_t w) {
        lastWord = w;
        return e.word(w);
    };
    // The count is raised only if the character was really stored, so it never covers a word that
    // did not fit.
    auto addMember = [&](wchar_t c) {
        if (emit(static_cast<uint32_t>(c)))
            out[classCount]++;
    };
    auto members = [&]() -> uint32_t { return e.full ? 0 : out[classCount]; };

    for (const wchar_t *p = pattern; *p != L'\0' && !e.full; p++) {
        wchar_t c = *p;
        // After the directory wildcard only a separator may come, as in "/a/.../b"; "/a/...b" is
        // refused. The separator then falls through and opens a new literal run, which matchto
        // depends on when it looks for the next separator.
        if (state == ST_DIRWILD) {
            if (c != sep)
                return MX_RC_NOT_FOLLOWED;
            state = ST_ORDINARY;
        }
        if (state == ST_CLASS_START) {
            state = ST_CLASS;
            // Directly after the opening bracket, a dash or closing bracket is an ordinary member:
            // "[]a]" admits "]" and "a". It follows that "[]" alone is not an empty class but an
            // unclosed one.
            if (c == static_cast<wchar_t>(cs.classRange) ||
                c == static_cast<wchar_t>(cs.classClose)) {
                addMember(c);
                continue;
            }
        }
        if (state == ST_CLASS) {
            if (c == static_cast<wchar_t>(cs.escape)) {
                if (*++p == L'\0')
                    return MX_RC_BAD_END;
                if (*p != sep)
                    addMember(*p);
            } else if (c == static_cast<wchar_t>(cs.classRange)) {
                uint32_t count = members();
                if (*++p == L'\0')
                    return MX_RC_BAD_END;
                if (*p == static_cast<wchar_t>(cs.escape) && *++p == L'\0')
                    return MX_RC_BAD_END;
                wchar_t hi = *p;
                if (hi == sep)
                    continue; // a separator never belongs to a class
                // This arises when the characters before the dash were dropped, as with the
                // separator in "[/-x]".
                if (count == 0) {
                    // Nothing to range from: both characters are members.
                    addMember(c);
                    addMember(hi);
                    continue;
                }
                if (count > 32)
                    return MX_RC_NO_ROOM; // the mask marks ranges of the first 32 members only
                // The low end is the member stored last. For "[a-f]" the count is 1, so low is the
                // first member word, the top mask bit is set, and "f" is added as the second
                // member. The mask bit of a member thus says that a range runs from it to the
                // member after it.
                uint32_t &low = out[classCount + count + 1];
                out[classCount + 1] |= 0x80000000u >> (count - 1);
                // A reversed range is turned round, so "[f-a]" is stored as "a", "f". The matcher
                // and the display both need the lower end first.
                if (static_cast<uint32_t>(hi) < low) {
                    uint32_t t = low;
                    low = static_cast<uint32_t>(hi);
                    hi = static_cast<wchar_t>(t);
                }
                addMember(hi);
            } else if (c == static_cast<wchar_t>(cs.classClose)) {
                state = ST_ORDINARY;
            } else if (c != sep) {
                addMember(c);
            }
            continue;
        }

        // Ordinary text and literal runs.
        if (c == static_cast<wchar_t>(cs.multiWild)) {
            emit(MX_OP_STAR);
            closures++;
            state = ST_ORDINARY;
        } else if (c == static_cast<wchar_t>(cs.singleWild)) {
            emit(MX_OP_ANY);
            minLength++;
            state = ST_ORDINARY;
        } else if (c == static_cast<wchar_t>(cs.classOpen)) {
            minLength++;
            emit(MX_OP_CLASS);
            classCount = e.index();
            emit(0);
            emit(0);
            state = ST_CLASS_START;
        } else if (cs.dirWildChar != 0 && c == static_cast<wchar_t>(cs.dirWildChar) &&
                   wcsncmp(p, dfs ? L"...." : L"...", static_cast<size_t>(dots)) == 0) {
            // Only a set without relativeAnywhere can have the wildcard as its very first element.
            // Elsewhere a separator must stand before it, so "/a.../b" is refused.
            bool atStart = p == pattern && !cs.relativeAnywhere;
            if (!atStart) {
                if (lastWord != static_cast<uint32_t>(sep))
                    return MX_RC_NOT_PRECEDED;
                // The separators on both sides of the wildcard may be the same character of the
                // subject, so one is taken off again. For "/a/.../b" the sum is 3 - 1 + 2 = 4, the
                // length of "/a/b".
                minLength--;
            }
            emit(MX_OP_DIRWILD);
            closures++;
            p += dots - 1;
            state = ST_DIRWILD;
            // With MX_KIND_DFS the wildcard, four dots there, may also end the pattern; for other
            // kinds that leaves ST_DIRWILD set and gives MX_RC_BAD_END.
            if (dfs && p[1] == L'\0')
                state = ST_ORDINARY;
        } else {
            // Neighbouring characters share one run. Another element resets the state, so text
            // after it opens a run with its own count.
            if (state != ST_LITERAL) {
                emit(MX_OP_LITERAL);
                runCount = e.index();
                emit(0);
                state = ST_LITERAL;
            }
            if (emit(static_cast<uint32_t>(c)))
                out[runCount]++;
            minLength++;
        }
    }
    if (e.full)
        return MX_RC_NO_ROOM;
    // Catches a class that was never closed and a directory wildcard with no separator after it.
    if (state > ST_LITERAL)
        return MX_RC_BAD_END;
    if (!emit(MX_OP_END))
        return MX_RC_NO_ROOM;
    // Both counts go into 16-bit halves of the header and are read back as signed, so larger
    // values would come out negative.
    if (minLength > SHRT_MAX || closures > SHRT_MAX)
        return MX_RC_NO_ROOM;
    out[0] = (static_cast<uint32_t>(minLength) & 0xFFFFu) | (static_cast<uint32_t>(closures) << 16);
    if (used != nullptr)
        *used = e.used;
    return 0;
}

int mxCompile(const char *pattern, uint32_t *out, int outSize, int *used, const specialchars *sc,
              uint8_t kind) {
    if (pattern == nullptr)
        return 109;
    wchar_t *wide = ieWideDup(pattern);
    if (wide == nullptr)
        return 102;
    int rc = mxCompile(wide, out, outSize, used, sc, kind);
    VUD_FREE(wide);
    return rc;
}

// Walks the elements by their stored counts and returns the size in bytes, with header and end
// code included, or -1 at an unknown code. For "/a" the words are the header, the literal code,
// the count 2, two characters and the end code: 6 words, 24 bytes. The program must be complete,
// as there is no other bound on the walk.
int mxProgramSize(const uint32_t *program) {
    int i = 1;
    for (;;) {
        switch (program[i]) {
        case MX_OP_LITERAL:
            i += 2 + static_cast<int>(program[i + 1]);
            break;
        case MX_OP_CLASS:
            i += 3 + static_cast<int>(program[i + 1]);
            break;
        case MX_OP_STAR:
        case MX_OP_DIRWILD:
        case MX_OP_ANY:
            i++;
            break;
        case MX_OP_END:
            return (i + 1) * 4;
        default:
            return -1;
        }
    }
}

// ---- Matcher -------------------------------------------------------------------------------

namespace {

// One "*" or "..." reached during a match.
struct Backtrack {
    int consumed; // characters taken so far
    int start;    // where in the subject it began
    int resume;   // program word after the element
    uint32_t op;
};

// Where the search has already failed.  What can follow once the k-th "*"
// or "..." of the program has taken the subject up to s depends on k and s
// alone, and the k-th such element always sits at depth k of the backtrack
// stack; so a (k, s) from which every way on has failed fails again, and is
// skipped.  Each pair is searched at most once: the work grows with the
// program and the subject, not with the ways to split the subject.
struct FailedSet {
    uint8_t *bits;
    size_t width; // subject length + 1

    bool has(int k, int s) const {
        size_t i = static_cast<size_t>(k) * width + static_cast<size_t>(s);
        return (bits[i / 8] & (1u << (i % 8))) != 0;
    }
    void add(int k, int s) const { // the bits, not the set
        size_t i = static_cast<size_t>(k) * width + static_cast<size_t>(s);
        bits[i / 8] = static_cast<uint8_t>(bits[i / 8] | (1u << (i % 8)));
    }
};

// Holds the fixed inputs of one match. Position and stack live in run, so the only thing that
// changes here is the bit array behind failed.
struct Matcher {
    const uint32_t *prog;
    const wchar_t *subj;
    int len;
    wchar_t sep;
    bool fold;
    FailedSet failed;

    bool same(wchar_t a, wchar_t b) const { return a == b || (fold && ToUpper(a) == ToUpper(b)); }
    wchar_t key(wchar_t c) const { return fold ? ToUpper(c) : c; }

    // Whether the class at word i admits c.
    bool classAdmits(int i, wchar_t c) const {
        // A class never admits the separator, so it cannot carry a match across a directory
        // boundary.
        if (c == sep)
            return false;
        uint32_t m = prog[i + 1];
        uint32_t mask = prog[i + 2];
        const uint32_t *mem = prog + i + 3;
        for (uint32_t j = 0; j < m; j++) {
            if (same(static_cast<wchar_t>(mem[j]), c))
                return true;
            // Only characters strictly between the two ends are tested here, because each end is a
            // member of its own and is caught by the comparison above. The limit of 32 keeps the
            // shift within the mask word.
            if (j < 32 && j + 1 < m && (mask & (0x80000000u >> j)) != 0) {
                wchar_t k = key(c);
                if (key(static_cast<wchar_t>(mem[j])) < k &&
                    k < key(static_cast<wchar_t>(mem[j + 1])))
                    return true;
            }
        }
        return false;
    }

    // matchto: the extent of the element of r from its start, searching
    // from start + consumed; -1 when refused.
    int matchto(const Backtrack &r) const {
        int from = r.start + r.consumed;
        TRACE(TR_INCLEXCL_DETAIL, "In matchto, (skipped %d bytes) matching from %ls\n", r.consumed,
              from <= len ? subj + from : L"");
        uint32_t next = prog[r.resume];
        TRACE(TR_INCLEXCL_DETAIL, "cl.nextinpattern = %X\n", next);
        // Looks ahead at the next element and jumps straight to a place where it can begin,
        // instead of growing one character at a time. The result counts from the start of the
        // element, not from where this search began.
        if (r.op == MX_OP_STAR) {
            if (next == MX_OP_LITERAL || next == MX_OP_CLASS) {
                for (int s = from; s < len; s++) {
                    bool hit = next == MX_OP_LITERAL
                                   ? same(static_cast<wchar_t>(prog[r.resume + 2]), subj[s])
                                   : classAdmits(r.resume, subj[s]);
                    if (hit)
                        return found(r, s);
                    if (subj[s] == sep)
                        return -1;
                }
                return -1;
            }
            // Such a next element gives nothing to search for, so the current extent is accepted
            // as it is and run grows it by one character per retry.
            if (next == MX_OP_ANY || next == MX_OP_STAR)
                return r.consumed;
            // A "*" at the end must take the whole rest of the subject, which is possible only if
            // no separator is left in it.
            if (next == MX_OP_END) {
                for (int s = from; s < len; s++)
                    if (subj[s] == sep)
                        return -1;
                return found(r, len);
            }
        } else if (r.op == MX_OP_DIRWILD && next == MX_OP_LITERAL) {
            // The wildcard may cross separators but must stop in front of one, since the literal
            // after it begins with a separator.
            for (int s = from; s < len; s++)
                if (subj[s] == sep)
                    return found(r, s);
            return -1;
        }
        TRACE(TR_GENERAL, "matchto: We cannot be here (in matchto)\n");
        return -1;
    }
    int found(const Backtrack &r, int at) const {
        TRACE(TR_INCLEXCL_DETAIL, "matchto matched '%.*ls' (%d bytes)\n", at - r.start,
              subj + r.start, at - r.start);
        return at - r.start;
    }

    // Runs the program; partial: the prefix test.
    int run(Backtrack *stack, int cap, bool partial) const {
        int depth = 0;
        int p = 1;
        int s = 0;
        for (;;) {
            bool ok = true;
            if (partial && s >= len)
                return 1;
            uint32_t op = prog[p];
            switch (op) {
            case MX_OP_LITERAL: {
                int n = static_cast<int>(prog[p + 1]);
                int take = n;
                if (partial && len - s < n)
                    take = len - s;
                TRACE(TR_INCLEXCL_DETAIL, "Matching '%ls' against '%.*ls', length %d\n", subj + s,
                      n, reinterpret_cast<const wchar_t *>(prog + p + 2), n);
                if (s + take > len) {
                    ok = false;
                } else {
                    for (int i = 0; i < take && ok; i++)
                        ok = same(static_cast<wchar_t>(prog[p + 2 + i]), subj[s + i]);
                }
                if (ok) {
                    TRACE(TR_INCLEXCL_DETAIL, "Matched %d bytes\n", take);
                    s += take;
                    p += 2 + n;
                } else {
                    TRACE(TR_INCLEXCL_DETAIL, "No match, clcount = %d\n", depth);
                }
                break;
            }
            case MX_OP_ANY:
                ok = s < len && subj[s] != sep;
                if (ok) {
                    s++;
                    p++;
                }
                break;
            case MX_OP_CLASS:
                ok = s < len && classAdmits(p, subj[s]);
                if (ok) {
                    s++;
                    p += 3 + static_cast<int>(prog[p + 1]);
                }
                break;
            case MX_OP_STAR:
            case MX_OP_DIRWILD: {
                if (depth >= cap)
                    return 0;
                Backtrack &r = stack[depth++];
                r.consumed = 0;
                // The literal before the wildcard has already taken a separator, and the wildcard
                // steps back onto it so that it can stand for no directory at all. With "/a/.../b"
                // on "/a/b" it starts at 2 with extent 0, and "/b" then matches from 2. At the
                // start of the subject there is nothing to step back to.
                r.start = op == MX_OP_DIRWILD && s > 0 ? s - 1 : s;
                r.resume = p + 1;
                r.op = op;
                int ext = matchto(r);
                if (ext < 0) {
                    depth--;
                    ok = false;
                } else {
                    r.consumed = ext;
                    s = r.start + ext;
                    p = r.resume;
                    // A position already known to fail for this wildcard is treated as a mismatch,
                    // which sends control to the loop below to try a longer extent.
                    ok = !failed.has(depth - 1, s);
                }
                break;
            }
            // Leftover subject characters are a mismatch, not a final refusal: an earlier wildcard
            // may still be able to take them.
            case MX_OP_END:
                ok = s == len;
                if (ok)
                    return 1;
                break;
            default:
                TRACE(TR_GENERAL, "mxCompile: We cannot be here -- flagbyte = %.2X\n", op);
                return 0;
            }
            if (ok)
                continue;
            // backtrack: resume at the latest element that can grow.  All
            // above it are gone, so every way on from where it stands failed.
            for (;;) {
                if (depth == 0)
                    return 0;
                Backtrack &r = stack[depth - 1];
                int at = r.start + r.consumed;
                failed.add(depth - 1, at);
                // The element cannot grow past the end of the subject, and a "*" cannot take a
                // separator. It is dropped and the wildcard before it gets its turn.
                if (at >= len || (subj[at] == sep && r.op == MX_OP_STAR)) {
                    depth--;
                    continue;
                }
                // One more character is forced before searching again; otherwise matchto would
                // return the same extent and the loop would not advance.
                r.consumed++;
                int ext = matchto(r);
                if (ext <= 0) {
                    depth--;
                    continue;
                }
                r.consumed = ext;
                s = r.start + ext;
                p = r.resume;
                if (failed.has(depth - 1, s))
                    continue;
                break;
            }
        }
    }
};

int runProgram(const uint32_t *program, const wchar_t *subject, const specialchars *sc, bool fold,
               bool partial) {
    if (program == nullptr || subject == nullptr)
        return 0;
    size_t len = wcslen(subject);
    if (len > INT_MAX / 2)
        return 0;
    // Read as signed because the stored value can be below zero: "...." of MX_KIND_DFS gets the
    // uncounted prefix and then loses 1 for its wildcard, giving -1. The test is skipped for the
    // prefix test, where a short subject is normal.
    int16_t minLength = static_cast<int16_t>(program[0] & 0xFFFFu);
    int closures = static_cast<int16_t>(program[0] >> 16);
    if (!partial && static_cast<long>(len) < minLength)
        return 0;
    if (closures < 0)
        return 0;
    // The backtrack stack and the failed set: on the stack for the usual
    // sizes, else one block from the heap.
    const size_t width = len + 1;
    // One bit for each pair of wildcard and subject position, the end position included, rounded
    // up to bytes. Two wildcards and 100 characters need (2 * 101 + 7) / 8 = 26 bytes.
    const size_t bitBytes = (static_cast<size_t>(closures) * width + 7) / 8;
    const size_t stackBytes = sizeof(Backtrack) * static_cast<size_t>(closures);
    alignas(Backtrack) uint8_t local[16 * sizeof(Backtrack) + 512];
    uint8_t *block = local;
    if (stackBytes + bitBytes > sizeof local) {
        if (stackBytes + bitBytes > UINT_MAX / 2) {
            TRACE(TR_GENERAL, "mxMatch: subject of %zu characters too long to match\n", len);
            return 0;
        }
        block = static_cast<uint8_t *>(VUD_MALLOC(static_cast<unsigned>(stackBytes + bitBytes)));
        if (block == nullptr) {
            TRACE(TR_GENERAL, "mxMatch: no memory for %d backtrack records\n", closures);
            return 0;
        }
    }
    // Only the failed set needs clearing; the backtrack records in front of it are filled in when
    // they are pushed.
    memset(block + stackBytes, 0, bitBytes);
    Matcher m{program,
              subject,
              static_cast<int>(len),
              static_cast<wchar_t>(sc != nullptr ? sc->dirSep : '/'),
              fold,
              FailedSet{block + stackBytes, width}};
    int result = m.run(reinterpret_cast<Backtrack *>(block), closures, partial);
    if (block != local)
        VUD_FREE(block);
    return result;
}

// Runs f on the subject as wide characters: on the stack for the usual
// lengths (1282 characters), from the heap for longer ones.
template <class F> int withWide(const char *subject, F f) {
    if (subject == nullptr)
        return 0;
    wchar_t local[1282];
    // A negative result means only that the local buffer is too small, as the conversion has no
    // other failure, so the text is converted again into a heap copy of the right size.
    if (ieToWide(subject, local, 1282) >= 0)
        return f(local);
    wchar_t *wide = ieWideDup(subject);
    if (wide == nullptr)
        return 0;
    int r = f(wide);
    VUD_FREE(wide);
    return r;
}

} // namespace

int mxMatch(const uint32_t *program, const wchar_t *subject, const specialchars *sc,
            int exactCase) {
    // An exactCase of 1 decides alone. Otherwise case is ignored if the global switch is on or the
    // set has dialect 24, whatever the switch says.
    bool fold = exactCase != 1 && (APIcaseInSensitive != 0 || (sc != nullptr && sc->dialect == 24));
    return runProgram(program, subject, sc, fold, false);
}

int mxMatch(const uint32_t *program, const char *subject, const specialchars *sc, int exactCase) {
    return withWide(subject, [&](const wchar_t *w) { return mxMatch(program, w, sc, exactCase); });
}

int partialMatch(const uint32_t *program, const wchar_t *subject, const specialchars *sc,
                 int exactCase) {
    // Here the global switch and exactCase settle the case rule; the dialect in sc is not
    // consulted.
    bool fold = exactCase != 1 && APIcaseInSensitive != 0;
    return runProgram(program, subject, sc, fold, true);
}

int partialMatch(const uint32_t *program, const char *subject, const specialchars *sc,
                 int exactCase) {
    return withWide(subject,
                    [&](const wchar_t *w) { return partialMatch(program, w, sc, exactCase); });
}

// ---- Display -------------------------------------------------------------------------------

int mxDisplayPattern(const uint32_t *program, char *text, int size) {
    if (program == nullptr || text == nullptr || size <= 0)
        return 109;
    specialchars cs{};
    if (mxSetSpecialChars(12, &cs) != 0)
        return 109;
    // A quarter of the byte size leaves up to four bytes for each character. A size of 40 gives 10
    // characters, so at most 9 besides the terminator.
    size_t cap = static_cast<size_t>(size) / 4; // characters, terminator included
    wchar_t *work = static_cast<wchar_t *>(
        VUD_MALLOC(static_cast<unsigned>((static_cast<size_t>(size) + 1) * sizeof(wchar_t))));
    if (work == nullptr)
        return 102;
    size_t n = 0;
    int rc = 0;
    auto put = [&](uint32_t c) {
        if (n + 1 >= cap) {
            rc = 146;
            return false;
        }
        work[n++] = static_cast<wchar_t>(c);
        return true;
    };
    int i = 1;
    bool done = false;
    while (!done && rc == 0) {
        uint32_t op = program[i];
        switch (op) {
        case MX_OP_LITERAL: {
            uint32_t count = program[i + 1];
            for (uint32_t k = 0; k < count && put(program[i + 2 + k]); k++) {
            }
            i += 2 + static_cast<int>(count);
            break;
        }
        case MX_OP_STAR:
            put(static_cast<uint32_t>(cs.multiWild));
            i++;
            break;
        case MX_OP_ANY:
            put(static_cast<uint32_t>(cs.singleWild));
            i++;
            break;
        case MX_OP_DIRWILD:
            for (int k = 0; k < 3 && put(static_cast<uint32_t>(cs.dirWildChar)); k++) {
            }
            i++;
            break;
        case MX_OP_CLASS: {
            uint32_t m = program[i + 1];
            uint32_t mask = program[i + 2];
            const uint32_t *mem = program + i + 3;
            put(static_cast<uint32_t>(cs.classOpen));
            for (uint32_t j = 0; j < m && rc == 0; j++) {
                put(mem[j]);
                // A range is written out in full, so "[a-d]" is shown as "[abcd]". The upper end
                // is left to the next turn of the outer loop, which prints it as a member.
                if (j < 32 && j + 1 < m && (mask & (0x80000000u >> j)) != 0)
                    for (uint32_t c = mem[j] + 1; c < mem[j + 1] && put(c); c++) {
                    }
            }
            put(static_cast<uint32_t>(cs.classClose));
            i += 3 + static_cast<int>(m);
            break;
        }
        case MX_OP_END:
            done = true;
            break;
        default:
            rc = 109;
            break;
        }
    }
    if (rc == 0) {
        work[n] = L'\0';
        // The narrow text goes into the tail of the work buffer first, so
        // that text is only written on success.
        char *narrow = reinterpret_cast<char *>(work + n + 1);
        // The tail behind the wide text is counted in bytes and then limited to the size of the
        // caller's buffer, so whatever fits here also fits in text.
        size_t room = (static_cast<size_t>(size) + 1 - (n + 1)) * sizeof(wchar_t);
        if (room > static_cast<size_t>(size))
            room = static_cast<size_t>(size);
        if (ieToNarrow(work, narrow, room) < 0)
            rc = 146;
        else
            memcpy(text, narrow, strlen(narrow) + 1);
    }
    VUD_FREE(work);
    return rc;
}
