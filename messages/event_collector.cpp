// Collecting events during a scan and handing them to the server's event log.
#include "messages/event_collector.h"

#include <new>

#include "foundation/guarded_memory.h"
#include "foundation/strings.h"
#include "session/session_object.h"
#include "verbs/verb_services.h"

namespace {

constexpr int RC_NO_MEMORY = 102;

// An owned copy of text, or null for null; false when the copy fails.
bool copyInsert(const char *text, char **out) {
    *out = nullptr;
    if (text == nullptr)
        return true;
    *out = StrDup(text);
    return *out != nullptr;
}

} // namespace

DEventCollector::DEventCollector(Sess_o *s)
    : list(new (std::nothrow) JyxcgLinkedList(DataDestructor)), session(s) {}

DEventCollector::~DEventCollector() {
    delete list;
}

void DEventCollector::DataDestructor(void *data) {
    DEvent_t *event = static_cast<DEvent_t *>(data);
    if (event == nullptr)
        return;
    if (event->insert1 != nullptr)
        VUD_FREE(event->insert1);
    if (event->insert2 != nullptr)
        VUD_FREE(event->insert2);
    if (event->insert3 != nullptr)
        VUD_FREE(event->insert3);
    VUD_FREE(event);
}

int DEventCollector::AddEvent(int number, const char *insert1, const char *insert2,
                              const char *insert3) {
    if (list == nullptr)
        return RC_NO_MEMORY;
    DEvent_t *event = static_cast<DEvent_t *>(VUD_CALLOC(1, sizeof(DEvent_t)));
    if (event == nullptr)
        return RC_NO_MEMORY;
    event->msgNum = number;
    if (!copyInsert(insert1, &event->insert1) || !copyInsert(insert2, &event->insert2) ||
        !copyInsert(insert3, &event->insert3)) {
        DataDestructor(event);
        return RC_NO_MEMORY;
    }
    int before = list->GetNumItems();
    if (list->InsertAtBottom(event) == nullptr) {
        // The list may report a failure after it took the event (its lock
        // could not be released); then it owns the record.
        if (list->GetNumItems() == before)
            DataDestructor(event);
        return RC_NO_MEMORY;
    }
    return 0;
}

int DEventCollector::AddEvent(int number, const char *insert) {
    return AddEvent(number, insert, nullptr, nullptr);
}

int DEventCollector::HandleEvents(unsigned char flags) {
    if (list == nullptr)
        return RC_NO_MEMORY;
    JyxcgLinkedListIterator *it = new (std::nothrow) JyxcgLinkedListIterator(list);
    if (it == nullptr)
        return RC_NO_MEMORY;
    for (it->First(); !it->IsDone(); it->Next()) {
        DEvent_t *event = static_cast<DEvent_t *>(it->GetCurrentDataItem());
        if (event == nullptr || event->msgNum == 0)
            continue;
        int locked = -1;
        if (session != nullptr)
            locked = session->sessLock(GETLOCK);
        // The results are not examined: one event that fails does not
        // keep the others from the server.
        if (event->insert2 == nullptr && event->insert3 == nullptr)
            cuLogEvent(flags, session, event->msgNum, event->insert1);
        else
            cuLogEvent(flags, session, event->msgNum, event->insert1, event->insert2,
                       event->insert3);
        if (session != nullptr && locked == 0)
            session->sessLock(FREELOCK);
    }
    delete it;
    list->DeleteAllItems();
    return 0;
}
