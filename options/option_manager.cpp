// The option manager.  So far only the clean-up of a thread's own option
// object; destroying the object itself comes with the option object.
#include "options/option_manager.h"

#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

void optmgrCleanUpOpt(void *options) {
    if (options == nullptr)
        return;
    TRACE(TR_THREAD, "Freeing client options at %p.\n", options);
}
