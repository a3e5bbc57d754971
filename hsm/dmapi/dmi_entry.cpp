// The request entries: the common frame around each operation.
#include "hsm/dmapi/dmi_entry.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "hsm/dmapi/dmi_file_state.h"
#include "hsm/dmapi/dmi_migrate.h"
#include "hsm/dmapi/dmi_recall.h"
#include "hsm/dmapi/dmi_translog.h"
#include "hsm/dmapi/mig_record.h"
#include "messages/messages.h"
#include "messages/trace.h"

// Wraps calls into the file-state layer so that callers get uniform tracing and a defined errno.
// An entry builds an EntryFrame on its stack, runs its operation and passes the result through
// done(), which captures errno at once; the destructor then sets it as the last act before the
// caller resumes. Whatever runs between the operation and done() must therefore preserve errno.
// What counts as failure differs by entry: some take any nonzero result, others only -1.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Traces the entry's name on entry and exit and sets errno at the end: 0
// when the work succeeded, its errno otherwise.
class EntryFrame {
public:
    EntryFrame(const char *entry, const char *request) : entry_(entry) {
        // Saved because formatting and tracing may change errno, and the operation should start
        // with the caller's value.
        int err = errno;
        snprintf(name_, sizeof name_, "%s: %s", entry, request);
        TRACE(TR_ENTER, "ENTER =====> %s\n", name_);
        errno = err;
    }
    // rc of the operation op; failed tells whether it counts as failure.
    int done(int rc, bool failed, const char *op) {
        // Must be read before the trace below, which could overwrite it.
        err_ = failed ? errno : 0;
        if (failed && op != nullptr)
            TRACE(TR_SM, "%s: %s failed, errno (%d), reason (%s)\n", entry_, op, err_,
                  strerror(err_));
        return rc;
    }
    // For an exit errno that done() cannot express, such as a result of 0 with a nonzero errno.
    void keepErrno(int err) { err_ = err; }
    ~EntryFrame() {
        TRACE(TR_EXIT, "EXIT  <===== %s\n", name_);
        // Comes after the exit trace so that tracing cannot disturb the value the caller sees.
        errno = err_;
    }

private:
    // Only the pointer is kept, so the string must outlive the frame; the entries pass literals or
    // static arrays.
    const char *entry_;
    char name_[128];
    int err_ = 0;
};

} // namespace

int dmiEntryFsStatus(uint64_t sid, fileStat *request, int demandResult) {
    EntryFrame f("dmiEntryFsStatus", "MDIO_FS_STATUS");
    int rc = dmiQuerySpaceStatus(sid, request, 1024);
    if (rc != 0)
        return f.done(rc, true, "dmiQuerySpaceStatus");
    rc = dmiCmdStatus(sid, request, demandResult);
    return f.done(rc, rc != 0, "dmiCmdStatus");
}

int dmiEntryFinishRecall(uint64_t sid, mkMigFile *rec) {
    EntryFrame f("dmiEntryFinishRecall", "MDIO_FINISH_RECALL");
    int rc = dmiFinishRecall(sid, rec);
    // Any other nonzero result, say 2, goes back unchanged with errno 0.
    if (rc == -1) {
        int err = errno;
        nlfprintf(stderr, 9548);
        errno = err;
    }
    return f.done(rc, rc == -1, "dmiFinishRecall");
}

int dmiEntryRequestRecall(mkMigFile *rec, char *serverName, int multiServer) {
    EntryFrame f("dmiEntryRequestRecall", "MDIO_REQUEST_RECALL");
    int rc = dmiRequestRecall(rec, serverName, multiServer);
    // EAGAIN skips the message only: done() still traces it, and the caller gets -1 with errno
    // EAGAIN.
    if (rc == -1 && errno != EAGAIN) {
        int err = errno;
        nlfprintf(stderr, 9550);
        errno = err;
    }
    return f.done(rc, rc == -1, "dmiRequestRecall");
}

int dmiEntryFinishMigrate(uint64_t sid, mkMigFile *rec) {
    EntryFrame f("dmiEntryFinishMigrate", "MDIO_FINISH_MIG");
    int rc = dmiFinishMig(sid, rec);
    return f.done(rc, rc != 0, "dmiFinishMig");
}

int dmiEntryPrepareMigrate(uint64_t sid, mkMigFile *rec) {
    EntryFrame f("dmiEntryPrepareMigrate", "MDIO_PREPARE_MIG");
    int rc = dmiPrepareMig(sid, rec);
    return f.done(rc, rc != 0, "dmiPrepareMig");
}

void dmiEntryPrepareMigrateMany(uint64_t sid, mkMigFile *const *recs, unsigned n, int *results,
                                int *errs, vud_quiet_t *quiets) {
    EntryFrame f("dmiEntryPrepareMigrateMany", "MDIO_PREPARE_MIG");
    dmiPrepareMigMany(sid, recs, n, results, errs, quiets);
    // errno ends as 0 even if some files failed, so callers must check results and errs per file.
    f.keepErrno(0);
}

int dmiEntryRestoreStub(uint64_t sid, mkMigFile *rec) {
    EntryFrame f("dmiEntryRestoreStub", "MDIO_RESTORE_STUB");
    int rc = dmiRestoreStub(sid, rec);
    return f.done(rc, rc != 0, "dmiRestoreStub");
}

int dmiEntryGetMigrationAndStat(uint64_t sid, mkMigFile *rec) {
    static const char fn[] = "dmiEntryGetMigrationAndStat";
    EntryFrame f(fn, "MDIO_MIG_STAT");
    int rc = dmiSetMigHandle(sid, rec);
    if (rc != 0) {
        int err = errno;
        TRACE(TR_SM, "%s: dmiSetMigHandle returns errno (%d), reason (%s)\n", fn, err,
              strerror(err));
        errno = err;
        return f.done(rc, true, nullptr);
    }
    rc = dmiGetMigStat(sid, rec, 0);
    int err = errno;
    if (rc != 0) {
        TRACE(TR_SM, "%s: dmiGetMigStat returns errno (%d), reason (%s)\n", fn, err,
              strerror(err));
    } else if ((rc = dmiGetDMAttrib(rec)) != 0) {
        err = errno;
        if (err == ENOENT || err == EHOSTDOWN) {
            // A file without record: what the status gave is the answer.
            rc = 0;
            // Replaces done(), which would reset errno to 0 for a success; the frame holds the
            // value, so freeing the handles cannot alter it.
            f.keepErrno(err);
            dmiUnsetMigHandle(sid, rec);
            return rc;
        }
        TRACE(TR_SM, "%s: dmiGetDMAttrib returns errno (%d), reason (%s)\n", fn, err,
              strerror(err));
    }
    dmiUnsetMigHandle(sid, rec);
    // Freeing the handles may have changed errno, and done() reads it next.
    errno = err;
    return f.done(rc, rc != 0, nullptr);
}

int dmiEntryPFSAttr(uint64_t, void *) {
    EntryFrame f("dmiEntryPFSAttr", "MDIO_PFS_ATTR");
    TRACE(TR_SM, "dmiEntryPFSAttr: is an obsolete function call! Setting errno to EINVAL\n");
    // Set after the trace so that done() picks up EINVAL.
    errno = EINVAL;
    return f.done(-1, true, nullptr);
}
