// The access rights the tokens of the broker's sessions hold on objects
// (files and file systems, by their handle's key), found both by token and
// by object.
//
// A change of an object asks whether any other token holds a right on it,
// and a request of a right whether another holds one that conflicts; an
// answered token gives up all of its rights at once.  With a transaction's
// files prepared together a session holds a right on each of up to some
// hundred files at a time, and every one of those files' calls asks: kept
// by object as well, each question costs one look-up, not a walk of every
// right held.
//
// Not thread-safe: the engine calls it with its lock held.
#ifndef EMULATION_DMAPI_RIGHT_TABLE_H
#define EMULATION_DMAPI_RIGHT_TABLE_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>

namespace dmemu {

class RightTable {
public:
    // A token's key: its low and high words.
    using Token = std::pair<uint64_t, uint64_t>;

    // The right tok holds on obj (DM_RIGHT_SHARED or DM_RIGHT_EXCL), or
    // DM_RIGHT_NULL (0) where it holds none.
    int held(const Token &tok, const std::string &obj) const;
    // Sets the right tok holds on obj (right > 0).
    void set(const Token &tok, const std::string &obj, int right);
    // Drops the right tok holds on obj; whether it held one.
    bool erase(const Token &tok, const std::string &obj);
    // Drops every right tok holds; whether it held any.
    bool eraseToken(const Token &tok);
    // Whether a token other than *except (any token where except is null)
    // holds a right of at least atLeast on obj.
    bool otherHolds(const std::string &obj, const Token *except, int atLeast) const;
    // Calls fn(obj, right) for each right tok holds, in the order of the
    // objects' keys.
    void forToken(const Token &tok, const std::function<void(const std::string &, int)> &fn) const;
    void clear();
    bool empty() const { return byToken_.empty(); }
    size_t size() const { return byToken_.size(); }

private:
    std::map<std::pair<Token, std::string>, int> byToken_;
    std::unordered_map<std::string, std::map<Token, int>> byObject_;
};

} // namespace dmemu

#endif
