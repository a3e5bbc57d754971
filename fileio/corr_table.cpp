// The server file-space table.
#include "fileio/corr_table.h"

#include "foundation/strings.h"
#include "platform/threads.h"

void ctTempSetFromNode(corrSTable_t *table, const char *node) {
    if (table == nullptr)
        return;
    psMutexLock(&table->mutex, 1);
    StrnCpy(table->node, node ? node : "", sizeof(table->node) - 1);
    table->node[sizeof(table->node) - 1] = '\0';
    psMutexUnlock(&table->mutex);
}
