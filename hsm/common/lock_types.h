// The arguments of every advisory lock of the space-management layer: whether
// a call waits for a lock held elsewhere, and which lock it asks for.
#pragma once

enum WaitType {
    NoWaiting = 0, // a lock held by another process makes the call fail at once
    Waiting = 1    // (any other value) the call blocks until the lock is granted
};

enum LockType {
    LockNone = 0,     // remove the lock
    LockShared = 1,   // shared (read) lock
    LockExclusive = 2 // exclusive (write) lock
};
