// fifoObject: a bounded queue of pointers between producer and consumer
// threads, over a circQ.
//
// Producers serialise on the producer bundle's mutex and wait on that bundle
// while the queue holds more than its limit; every take posts it.  Consumers
// serialise on the consumer bundle's mutex and wait on that bundle for an
// entry; every store posts it, and a consumer clears its posted flag only when
// it leaves the queue empty, so no wake-up is lost.  A bundle's mutex is
// always taken before the queue's own mutex, and never two bundles at once.
//
// The queue also keeps a balance of waiting in milliseconds: consumers'
// waiting adds to it, producers' waiting subtracts from it, so a positive
// balance means the consumers are starved and a negative one that the
// producers are held up.
//
// A consumer ends when it takes the end marker circQEndMarker (see
// circular_queue.h); fifoQinsertB4DT stores an entry in front of a marker
// already queued.
#pragma once

#include "foundation/circular_queue.h"

struct fifoPrivate;

struct fifoObject {
    int (*fifoQreturnWaitTime)(fifoObject *fifo);
    int (*fifoQchangeWaitTime)(fifoObject *fifo, int delta);
    int (*fifoQreturnMaxQSize)(fifoObject *fifo);
    int (*fifoQchangeMaxQSize)(fifoObject *fifo, int delta);
    int (*fifoQinsert)(fifoObject *fifo, void *item);
    int (*fifoQinsertB4DT)(fifoObject *fifo, void *item);
    int (*fifoQpush)(fifoObject *fifo, void *item, int lock);
    int (*fifoQget)(fifoObject *fifo, void **item);
    int (*fifoQgetNextWait)(fifoObject *fifo, int acceptEmpty);
    int (*fifoQgetNextWaitNoTS)(fifoObject *fifo, int acceptEmpty);
    int (*fifoQgetNextUnlock)(fifoObject *fifo);
    int (*fifoQgetNext)(fifoObject *fifo, void **item);
    int (*fifoQFlushing)(fifoObject *fifo, void **item);
    void *(*fifoQreturnIndex0)(fifoObject *fifo);
    void (*fifoQdump)(fifoObject *fifo);
    unsigned (*fifoQreturnNumEntries)(fifoObject *fifo);
    int (*fifoQpostProducer)(fifoObject *fifo);
    int (*fifoQpostConsumer)(fifoObject *fifo);

    fifoPrivate *priv; // lies in the same block, right behind the object
};

// Limit on entries of a new queue, and its first number of slots.
constexpr int FIFO_DEFAULT_MAX_SIZE = 100000;
constexpr unsigned FIFO_INITIAL_SLOTS = 1000;

// A new queue, or null when any part of it cannot be made.
fifoObject *newfifoObject();
// Destroys the queue (null is ignored).  Producers and consumers must have
// stopped; entries still queued are not freed.
void deletefifoObject(fifoObject *fifo);

// The balance of waiting in milliseconds.
int fifoQreturnWaitTime(fifoObject *fifo);
// Adds delta to the balance under its own mutex: 0 or the mutex error.
int fifoQchangeWaitTime(fifoObject *fifo, int delta);
int fifoQreturnMaxQSize(fifoObject *fifo);
// Adds delta to the limit; returns delta.
int fifoQchangeMaxQSize(fifoObject *fifo, int delta);

// Appends, waiting while the queue is over its limit, then wakes a consumer:
// 0, 1 when the producer lock cannot be taken, or another error code.
int fifoQinsert(fifoObject *fifo, void *item);
// Stores the item in front of the first end marker (or appends it) without
// waiting for room, then wakes a consumer.
int fifoQinsertB4DT(fifoObject *fifo, void *item);
// Puts the item first (under the producer lock when lock is not 0) without
// waiting for room, then wakes a consumer.
int fifoQpush(fifoObject *fifo, void *item, int lock);

// Waits for and takes the next non-null entry; null entries are skipped.
int fifoQget(fifoObject *fifo, void **item);
// Wait until an entry is announced (or, with acceptEmpty, until any post):
// 0 with the consumer lock held, or an error code without it.  The first adds
// the time waited to the balance, the second does not.
int fifoQgetNextWait(fifoObject *fifo, int acceptEmpty);
int fifoQgetNextWaitNoTS(fifoObject *fifo, int acceptEmpty);
// After a successful wait: takes the top entry (null when empty), releases
// the consumer lock and wakes a producer.
int fifoQgetNext(fifoObject *fifo, void **item);
// After a successful wait: releases the consumer lock without taking anything.
int fifoQgetNextUnlock(fifoObject *fifo);
// Takes the top entry without the consumer lock, for draining.
int fifoQFlushing(fifoObject *fifo, void **item);

// The top entry without removing it; null when empty or on a mutex error.
void *fifoQreturnIndex0(fifoObject *fifo);
void fifoQdump(fifoObject *fifo);
unsigned fifoQreturnNumEntries(fifoObject *fifo);
// Wake one waiting producer or consumer; the post's result.
int fifoQpostProducer(fifoObject *fifo);
int fifoQpostConsumer(fifoObject *fifo);
