#include "transforms/encrypt_key_migration.h"

#include <atomic>

#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {
std::atomic<bool> migrated{false};
} // namespace

void migrateEncryptKey(Sess_o *session) {
    if (migrated.exchange(true))
        return;
    TRACE(TR_ENCRYPT, "migrateEncryptKey(): session %p: no stored key to move\n",
          static_cast<void *>(session));
}
