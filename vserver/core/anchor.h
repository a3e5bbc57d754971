// The anchors: indexed stores through which process-wide objects are found.
// GAnchorP is the process's anchor (slot 0: the thread manager, in programs
// that create one); GvsAnchorP the virtual server's (slot 0: its policy
// object, slot 1: the snapshot-manager store), which lives as long as the
// running virtual server.
#pragma once

#include <cstdint>

class ZolAnchor {
public:
    static constexpr uint32_t SLOTS = 64;
    static constexpr uint32_t VALUES = 10;

    ZolAnchor();
    // Frees, in index order, every object stored as owned with a free
    // function; objects stored without ownership are the storer's.
    virtual ~ZolAnchor();
    ZolAnchor(const ZolAnchor &) = delete;
    ZolAnchor &operator=(const ZolAnchor &) = delete;

    // The object of slot index; null for an empty slot or an index above 63.
    virtual void *get(uint32_t index) const;
    // The value of entry index; -1 for an index above 9 (and for an entry
    // never stored).
    virtual int32_t getInt(uint32_t index) const;
    virtual int32_t getPid(uint32_t index) const;
    // Stores an object the anchor does not own; an index above 63 stores
    // nothing.
    virtual void store(uint32_t index, void *object);
    // The same, owned when owned is 1 and freeFn is set: the anchor's
    // destructor then calls freeFn(object).
    virtual void store(uint32_t index, void *object, int owned, void (*freeFn)(void *));
    // 0, or -1 for an index above 9 (nothing stored).
    virtual int storeInt(uint32_t index, int32_t value);
    virtual int storePid(uint32_t index, int32_t value);

    // The object pointers, read through get.
    void *slot[SLOTS];

private:
    int owned[SLOTS];
    void (*freeFn[SLOTS])(void *);
    int32_t pids[VALUES];
    int32_t ints[VALUES];
};

// The virtual server's anchor.
class ZolAnchorVS : public ZolAnchor {
public:
    ~ZolAnchorVS() override = default;
};

// The process's anchor; null when the program has none.
extern ZolAnchor *GAnchorP;
// The running virtual server's anchor; null while no virtual server runs.
extern ZolAnchorVS *GvsAnchorP;
