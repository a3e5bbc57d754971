/*
 * Keeps each right in two maps, one ordered by token and then object, the other grouped by object.
 * Every change is made to both, so they hold the same rights, and an object whose last right is
 * erased leaves the second map too.
 */
#include "emulation/dmapi/right_table.h"

namespace dmemu {

int RightTable::held(const Token &tok, const std::string &obj) const {
    auto it = byToken_.find(std::make_pair(tok, obj));
    return it == byToken_.end() ? 0 : it->second;
}

void RightTable::set(const Token &tok, const std::string &obj, int right) {
    byToken_[std::make_pair(tok, obj)] = right;
    byObject_[obj][tok] = right;
}

bool RightTable::erase(const Token &tok, const std::string &obj) {
    if (byToken_.erase(std::make_pair(tok, obj)) == 0)
        return false;
    auto it = byObject_.find(obj);
    if (it != byObject_.end()) {
        it->second.erase(tok);
        if (it->second.empty())
            byObject_.erase(it);
    }
    return true;
}

bool RightTable::eraseToken(const Token &tok) {
    // The empty string sorts before every other, so this finds the token's first entry, and the
    // rest of its entries follow without a gap.
    auto first = byToken_.lower_bound(std::make_pair(tok, std::string()));
    auto last = first;
    for (; last != byToken_.end() && last->first.first == tok; ++last) {
        auto it = byObject_.find(last->first.second);
        if (it != byObject_.end()) {
            it->second.erase(tok);
            if (it->second.empty())
                byObject_.erase(it);
        }
    }
    if (first == last)
        return false;
    // Erased last, since the loop above reads the objects' keys from these entries.
    byToken_.erase(first, last);
    return true;
}

bool RightTable::otherHolds(const std::string &obj, const Token *except, int atLeast) const {
    auto it = byObject_.find(obj);
    if (it == byObject_.end())
        return false;
    for (auto &[tok, right] : it->second)
        if (right >= atLeast && (except == nullptr || tok != *except))
            return true;
    return false;
}

void RightTable::forToken(const Token &tok,
                          const std::function<void(const std::string &, int)> &fn) const {
    // fn must not erase the right it is called for: the loop steps on from that entry.
    for (auto it = byToken_.lower_bound(std::make_pair(tok, std::string()));
         it != byToken_.end() && it->first.first == tok; ++it)
        fn(it->first.second, it->second);
}

void RightTable::clear() {
    byToken_.clear();
    byObject_.clear();
}

} // namespace dmemu
