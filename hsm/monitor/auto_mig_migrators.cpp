// The migrator processes of a threshold migration run: the migration
// controller of the file system and run kind behind the engine's interface.
#include "hsm/migration/migr_controller.h"
#include "hsm/monitor/auto_mig.h"

#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Each call goes straight to the one controller held by value, so the controller lives exactly as
// long as this object and keeps the counts itself; nothing is cached here.
class ForkedMigrators : public AutoMigMigrators {
public:
    ForkedMigrators(const char *fsName, int maxMigrators, unsigned long long stubBytes, int enospc)
        : m_controller(fsName, maxMigrators, stubBytes, enospc) {}
    int MigrateFile(const char *path, uint32_t fsID, Attrib *attrib, int mode,
                    int *finished) override {
        return m_controller.MigrateFile(path, fsID, attrib, mode, finished);
    }
    // The wait itself reports 0 in every case. A code that stops the run reaches the engine
    // through MigrateUpdate instead.
    int WaitForMigrator(int seconds) override {
        m_controller.WaitForMigrator(seconds);
        return 0;
    }
    int MigrateUpdate(int *finished) override { return m_controller.MigrateUpdate(finished); }
    unsigned long long GetMigrateSize() override { return m_controller.GetMigrateSize(); }
    int GetMigrateFiles() override { return m_controller.GetMigrateFiles(); }
    unsigned long long GetFailedMigrateSize() override {
        return m_controller.GetFailedMigrateSize();
    }
    void ResetFailedMigrateSize() override { m_controller.ResetFailedMigrateSize(); }

private:
    MigrController m_controller;
};

} // namespace

// The caller owns the result and can delete it through the base class, whose virtual destructor
// takes the controller with it. In a trace this call appears under the name
// hsmInitializeMigrators.
AutoMigMigrators *hsmForkedMigrators(const char *fsName, int maxMigrators,
                                     unsigned long long stubBytes, int enospc) {
    TRACE(TR_SM, "hsmInitializeMigrators(%s, %d, %llu, %d)\n", fsName, maxMigrators, stubBytes,
          enospc);
    return new ForkedMigrators(fsName, maxMigrators, stubBytes, enospc);
}
