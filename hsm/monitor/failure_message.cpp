// Failure messages as elements of the agent's element queue.
#include "hsm/monitor/failure_message.h"

#include <cerrno>
#include <cstdarg>

#include "foundation/guarded_memory.h"
#include "messages/messages.h"
#include "messages/trace.h"

// Wraps one failure text, filed under a key, as a queue element. One constructor has the message
// catalogue format the text from a number and variable arguments, the other copies a finished text
// under number 0. Constructor and destructor bodies put errno back, so the caller can still report
// the error that led here.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// errno as it was when the object was entered, given back when it goes.
class KeepErrno {
public:
    KeepErrno() : m_saved(errno) {}
    ~KeepErrno() { errno = m_saved; }

private:
    int m_saved;
};

} // namespace

cQueueBaseObject::~cQueueBaseObject() = default;

queueMessageObject::~queueMessageObject() = default;

FailureMessageObject::FailureMessageObject(unsigned long key, int number, ...)
    : queueMessageObject(key), m_number(number) {
    // Declared before the trace object and therefore destroyed after it, so errno changes made by
    // the exit trace are undone too.
    KeepErrno keep;
    TREnterExit<char> trace(trSrcFile, __LINE__, "FailureMessageObject::FailureMessageObject1");
    char *text = nullptr;
    va_list ap;
    va_start(ap, number);
    nlLogvsprintf(&text, static_cast<unsigned>(number), ap);
    va_end(ap);
    if (text != nullptr) {
        m_text = text;
        // m_text holds its own copy by now.
        VUD_FREE(text);
    }
}

FailureMessageObject::FailureMessageObject(unsigned long key, const std::string &text)
    : queueMessageObject(key), m_number(0), m_text(text) {
    KeepErrno keep;
    TREnterExit<char> trace(trSrcFile, __LINE__, "FailureMessageObject::FailureMessageObject2");
    if (m_text.empty())
        TRACE(TR_SMRECONCILE, "(%s): FAILURE -> Passed in message is empty!\n",
              "FailureMessageObject::FailureMessageObject2");
}

FailureMessageObject::~FailureMessageObject() {
    KeepErrno keep;
    TREnterExit<char> trace(trSrcFile, __LINE__, "FailureMessageObject::~FailureMessageObject");
}
