// DEventCollector: events for the server's event log that come up while a
// session is busy (a directory scan), kept until the owner hands them on.
//
// One collector belongs to one scan and is used by the thread that runs it;
// the list's own mutex guards the events.  HandleEvents takes the session
// lock around each event it logs.
#pragma once

#include <cstdint>

#include "foundation/sorted_list.h"

struct Sess_o;

// One collected event: the message number and up to three owned inserts.
struct DEvent_t {
    int32_t msgNum;
    char *insert1;
    char *insert2;
    char *insert3;
};

class DEventCollector {
public:
    // session may be null: the events are then logged without a session.
    explicit DEventCollector(Sess_o *session);
    // Deletes the list and every event still in it.
    virtual ~DEventCollector();

    // Appends an event with copies of the inserts (a null insert stays
    // null).  0, or 102 when the record, a copy or the list entry cannot be
    // made (the event is then not kept).
    virtual int AddEvent(int number, const char *insert1, const char *insert2, const char *insert3);
    virtual int AddEvent(int number, const char *insert);

    // Hands every event with a non-zero number to cuLogEvent with the flags,
    // first to last, then deletes all of them; the collector can collect
    // again afterwards.  0, or 102 when the list cannot be walked.
    virtual int HandleEvents(unsigned char flags);

    // The list's destructor of an event record.
    static void DataDestructor(void *event);

private:
    JyxcgLinkedList *list;
    Sess_o *session;
};
