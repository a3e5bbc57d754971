// Callback record set-up, media wait and list abort.
#include "restore/rest_cb_setup.h"

#include "foundation/guarded_memory.h"

void FreeRCBData(rCallBackData *data) {
    if (data == nullptr)
        return;
    char **names[] = {&data->srcHl,  &data->srcLl,     &data->destHl,   &data->destLl,
                      &data->destFs, &data->waitText1, &data->waitText2};
    for (char **name : names) {
        if (*name != nullptr) {
            VUD_FREE(*name);
            *name = nullptr;
        }
    }
}
