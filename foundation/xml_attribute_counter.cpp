// The attributes of each element counted as the bytes of a document
// arrive (see the header).
#include "foundation/xml_attribute_counter.h"

#include <cstring>

namespace {

constexpr char kComment[] = "!--";
constexpr char kCData[] = "![CDATA[";

// Whether the n bytes at s begin (or are) the text what.
bool begins(const char *s, size_t n, const char *what) {
    return n <= strlen(what) && memcmp(s, what, n) == 0;
}

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

void XmlAttributeCounter::reset() {
    *this = XmlAttributeCounter(limit_);
}

void XmlAttributeCounter::hiddenByte(char c, bool hidden) {
    if (c == '<') {
        hiddenTag_ = hidden && sawEnd_;
        hiddenEquals_ = 0;
    } else if (c == '>') {
        sawEnd_ = sawEnd_ || hidden;
    } else if (c == '=' && hiddenTag_ && ++hiddenEquals_ > limit_) {
        over_ = true;
    }
}

bool XmlAttributeCounter::quoted(char c) {
    if (quote_ != 0) {
        if (c == quote_)
            quote_ = 0;
        return true;
    }
    if (c == '"' || c == '\'') {
        quote_ = c;
        return true;
    }
    return false;
}

void XmlAttributeCounter::tagByte(char c) {
    const bool inQuote = quote_ != 0;
    if (quoted(c)) {
        if (!inQuote)
            hide(); // a value begins
    } else {
        if (c == '=') {
            if (++attributes_ > limit_) {
                over_ = true;
                return;
            }
        } else if (c == '>') {
            if (endTag_) {
                if (--depth_ < 0)
                    broken_ = true; // an end with no start
            } else {
                anyElement_ = true;
                if (last_ != '/')
                    depth_++;
            }
            state_ = State::Text;
            return;
        }
    }
    if (!blank(c))
        last_ = c;
}

void XmlAttributeCounter::declarationByte(char c) {
    // A document type's internal subset in brackets holds declarations
    // and quoted texts of its own.
    if (quoted(c))
        return;
    if (c == '[')
        brackets_++;
    else if (c == ']')
        brackets_--;
    else if (c == '>' && brackets_ <= 0)
        state_ = State::Text;
}

void XmlAttributeCounter::decideOpen() {
    const char first = open_[0];
    if (first == '?') {
        state_ = State::Instruction;
        ending_ = 0;
        hide();
        return;
    }
    if (first != '!') {
        // A start or end tag; its first byte is one of it.
        state_ = State::Tag;
        endTag_ = first == '/';
        attributes_ = 0;
        quote_ = 0;
        last_ = 0;
        tagByte(first);
        return;
    }
    if (openLength_ == sizeof kComment - 1 && memcmp(open_, kComment, openLength_) == 0) {
        state_ = State::Comment;
        ending_ = 0;
        hide();
        return;
    }
    if (openLength_ == sizeof kCData - 1 && memcmp(open_, kCData, openLength_) == 0) {
        state_ = State::CData;
        ending_ = 0;
        hide();
        return;
    }
    if (begins(open_, openLength_, kComment) || begins(open_, openLength_, kCData))
        return; // more is needed to tell
    // A declaration, from its "!" on.
    state_ = State::Declaration;
    quote_ = 0;
    brackets_ = 0;
    hide();
    for (size_t i = 0; i < openLength_ && state_ == State::Declaration; i++) {
        hiddenByte(open_[i], true); // "<![x>" ends there for the runtime
        declarationByte(open_[i]);
    }
}

bool XmlAttributeCounter::feed(const char *s, size_t n) {
    size_t i = 0;
    while (i < n && !over_) {
        const char c = s[i];
        if (state_ == State::Text) {
            // Text up to the next '<' (byte by byte while the second
            // count runs, which takes its '=').
            const char *lt = nullptr;
            if (!hiddenTag_) {
                lt = static_cast<const char *>(memchr(s + i, '<', n - i));
            } else {
                for (size_t j = i; j < n && lt == nullptr && !over_; j++) {
                    if (s[j] == '<')
                        lt = s + j;
                    else
                        hiddenByte(s[j], false);
                }
            }
            if (lt == nullptr)
                return !over_;
            hiddenByte('<', false);
            i = size_t(lt - s) + 1;
            state_ = State::Open;
            openLength_ = 0;
            continue;
        }
        // What is passed over: markup other than tags, quoted values.
        const bool hidden = state_ == State::Tag ? quote_ != 0 : state_ != State::Open;
        hiddenByte(c, hidden);
        if (over_)
            break;
        switch (state_) {
        case State::Text:
            break;
        case State::Open:
            open_[openLength_++] = c;
            decideOpen();
            break;
        case State::Tag:
            tagByte(c);
            break;
        case State::Comment:
        case State::CData: {
            const char dash = state_ == State::Comment ? '-' : ']';
            if (c == dash) {
                if (ending_ < 2)
                    ending_++;
            } else if (c == '>' && ending_ == 2) {
                state_ = State::Text;
            } else {
                ending_ = 0;
            }
            break;
        }
        case State::Instruction:
            if (c == '>' && ending_ == 1)
                state_ = State::Text;
            else
                ending_ = c == '?' ? 1 : 0;
            break;
        case State::Declaration:
            declarationByte(c);
            break;
        }
        i++;
    }
    return !over_;
}

bool XmlAttributeCounter::elementsClosed() const {
    if (over_)
        return false;
    // A tag the end cut short leaves its element open; what began "<!"
    // and was not told yet is a declaration, which opens nothing.
    bool cutTag = state_ == State::Tag || (state_ == State::Open && openLength_ == 0);
    return anyElement_ && depth_ + (cutTag ? 1 : 0) == 0 && !broken_;
}
