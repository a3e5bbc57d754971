// The synchronisation of the recall and monitor dispositions.
#include "hsm/cluster/dispo_sync.h"

#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "foundation/guarded_memory.h"
#include "hsm/cluster/daemon_control.h"
#include "hsm/cluster/dmi_buddy.h"
#include "hsm/cluster/failover.h"
#include "hsm/cluster/failover_comm.h"
#include "hsm/cluster/node_instance.h"
#include "hsm/common/hsm_fs_entry.h"
#include "hsm/common/hsm_fs_table.h"
#include "hsm/common/managed_fs_table.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_disposition.h"
#include "hsm/dmapi/dmi_state_file.h"
#include "hsm/dmapi/xdsm_handle.h"
#include "hsm/dmapi/xdsmapi.h"
#include "messages/trace.h"

// Brings the event dispositions of the recall session into line with the managed file system
// table, so that a node keeps READ events only for file systems it owns. synchronizeNSR first
// rebuilds the global state, while the remote call handler goes straight to synchronizeDispo. That
// function lists the dispositions, removes those not due here, lets synchronizeAllDispo refresh
// the rest and calls on the other partners only after a removal. Locks are taken in the order
// syncMutex, dispMutex, hsmMutex.
static const char trSrcFile[] = __FILE_NAME__;

// Held for the whole of synchronizeDispo, so that listing, removal and refresh are not mixed with
// those of another thread.
cSyncObjectMutex dispMutex;
// Joins the rebuild of the global state and the synchronisation after it into one step.
cSyncObjectMutex syncMutex;
HSM_Comm_Function_Implementation_SynchronizeDMAPIDispositions
    cHSM_Comm_Function_Implementation_SynchronizeDMAPIDispositions;

namespace {

size_t g_firstSize = 4000;

const char *me() { return hsmWhoAmI(nullptr); }

// One disposition record of a listing, read within the listing's length.
struct Dispo {
    // Valid only while the listing's buffer lives; hanp stays null when the record's handle lies
    // outside the listing.
    xdsm_handle_t fsHandle; // points into the listing
    bool read;              // the event set holds READ
};

// The records of a listing of len bytes; stops at a record that does not
// lie within the listing.
std::vector<Dispo> parseDispositions(const uint8_t *buf, size_t len) {
    std::vector<Dispo> out;
    size_t off = 0;
    // The bound ends the walk even if the links would lead on without end.
    for (unsigned n = 0; n < 100000; ++n) {
        if (off + sizeof(dm_dispinfo_t) > len)
            break;
        dm_dispinfo_t rec;
        // Copied out because a record in the byte buffer need not be aligned for its type.
        memcpy(&rec, buf + off, sizeof rec);
        size_t hoff = rec.di_fshandle.vd_offset, hlen = rec.di_fshandle.vd_length;
        Dispo d{};
        if (hoff > 1 && hlen > 0 && off + hoff + hlen <= len) {
            d.fsHandle.hanp = const_cast<uint8_t *>(buf + off + hoff);
            d.fsHandle.hlen = hlen;
        }
        xdsm_eventset_t open = 0;
        // The event bits are converted from the platform's numbering before READ is tested by its
        // XDSM number.
        XDSMAPI::EventSetNativeToOpen(rec.di_eventset, &open);
        d.read = (open & (1u << XDSM_EVENT_READ)) != 0;
        out.push_back(d);
        // The link counts from the current record, and 0 marks the last one. In a listing of 400
        // bytes a link of 200 at offset 100 leads to 300; at offset 300 it exceeds the 100 bytes
        // left and ends the walk.
        if (rec._link == 0 || rec._link > len - off)
            break;
        off += static_cast<size_t>(rec._link);
    }
    return out;
}

void removeRecallDispo(uint64_t recall, xdsm_handle_t fsHandle) {
    dmiSetFSDispo(recall, DM_NO_TOKEN, fsHandle, 2);
    dmiFSResetEventlist(recall, DM_NO_TOKEN, fsHandle);
}

} // namespace

void dispoSetFirstBufferSize(size_t bytes) { g_firstSize = bytes > 0 ? bytes : 4000; }

int synchronizeDispo(uint64_t recall) {
    size_t size = g_firstSize;
    auto *buf = static_cast<uint8_t *>(VUD_MALLOC(size));
    if (buf == nullptr) {
        trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9184, me(),
                       strerror(ENOMEM));
        return -1;
    }
    pthread_mutex_lock(&dispMutex.m_mutex);
    XDSMAPI *api = XDSMAPI::getXDSMAPI();
    size_t rlen = 0;
    if (api->getAllDisp(recall, size, buf, &rlen) != 1) {
        if (errno != E2BIG) {
            VUD_FREE(buf);
            pthread_mutex_unlock(&dispMutex.m_mutex);
            return -1;
        }
        // After E2BIG rlen holds the size needed. The first buffer has no usable content, so it is
        // freed and a new one is taken for a single second try.
        VUD_FREE(buf);
        size = rlen;
        buf = static_cast<uint8_t *>(VUD_MALLOC(size > 0 ? size : 1));
        if (buf == nullptr) {
            trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9184,
                           me(), strerror(ENOMEM));
            pthread_mutex_unlock(&dispMutex.m_mutex);
            return -1;
        }
        if (api->getAllDisp(recall, size, buf, &rlen) != 1) {
            VUD_FREE(buf);
            pthread_mutex_unlock(&dispMutex.m_mutex);
            return -1;
        }
    }
    // The parser trusts the length it is given, so it must not exceed the buffer.
    if (rlen > size)
        rlen = size;
    std::vector<Dispo> dispos = parseDispositions(buf, rlen);
    TRACE(TR_RECOV, "%s: the recall session holds %u dispositions\n", me(),
          static_cast<unsigned>(dispos.size()));

    bool removed = false;
    int owned = 0;
    pthread_mutex_lock(&hsmMutex.m_mutex);
    {
        // The enclosing block ends the table's life before hsmMutex is released.
        managedFsTable table;
        HsmFsEntry entry;
        while (table.getEntry(entry, 1, 0) == 1) {
            int16_t self = getInstanceNo();
            xdsm_handle_t fsHandle;
            handleInit(&fsHandle);
            if (handleSetFsWithPath(&fsHandle, entry.m_fsName.c_str()) != 1)
                continue;
            bool mine = entry.m_spOwnerNode == self;
            for (const Dispo &d : dispos) {
                if (d.fsHandle.hanp == nullptr || handleCompare(&fsHandle, d.fsHandle) != 0)
                    continue;
                // With this node 1 and owner 2, a disposition holding READ is removed; one without
                // READ stays, as does everything for a file system owned by node 1.
                if (!mine && d.read) {
                    TRACE(TR_RECOV, "%s: removing the recall dispositions of %s (owner %d)\n",
                          me(), entry.m_fsName.c_str(), entry.m_spOwnerNode);
                    removeRecallDispo(recall, fsHandle);
                    removed = true;
                }
            }
            handleFree(&fsHandle);
            if (mine)
                ++owned;
        }
        // A node that owns nothing gives up every READ disposition in the listing, including those
        // of file systems the table does not name.
        if (owned == 0) {
            for (const Dispo &d : dispos) {
                if (d.fsHandle.hanp == nullptr || !d.read)
                    continue;
                removeRecallDispo(recall, d.fsHandle);
                removed = true;
            }
        }
    }
    pthread_mutex_unlock(&hsmMutex.m_mutex);

    // Called after hsmMutex is released, because synchronizeAllDispo takes it itself.
    synchronizeAllDispo(recall, dmiQueryBuddy("mon", 0));
    // Only a removal calls on the partners, so a pass that changes nothing does not set off
    // another.
    if (removed)
        initiateNSRSync();
    // Freed only here because the handles in dispos point into it.
    VUD_FREE(buf);
    pthread_mutex_unlock(&dispMutex.m_mutex);
    return 0;
}

int synchronizeAllDispo(uint64_t recall, uint64_t monitor) {
    pthread_mutex_lock(&hsmMutex.m_mutex);
    managedFsTable table;
    HsmFsEntry entry;
    while (table.getEntry(entry, HsmFsTable::s_migOnOtherNode, 1) == 1) {
        xdsm_handle_t fsHandle;
        handleInit(&fsHandle);
        if (handleSetFsWithPath(&fsHandle, entry.m_fsName.c_str()) != 1)
            continue;
        // A session of 0 means that daemon was not found; its refresh is left out and the other's
        // still runs.
        if (recall != 0)
            dmiRefreshRecallDispo(recall, fsHandle);
        if (monitor != 0)
            dmiRefreshMonitorDispo(monitor, fsHandle);
        handleFree(&fsHandle);
    }
    pthread_mutex_unlock(&hsmMutex.m_mutex);
    return 0;
}

int synchronizeNSR() {
    pthread_mutex_lock(&syncMutex.m_mutex);
    // Rebuilt rather than removed, so that the node's switches stay.
    failoverRebuildGlobalState(dmiGetSid());
    uint64_t recall = dmiQueryBuddy("rec", 0);
    int rc = recall != 0 ? synchronizeDispo(recall) : -1;
    pthread_mutex_unlock(&syncMutex.m_mutex);
    return rc;
}

int synchronizeForNSR() { return synchronizeNSR(); }

int syncNSRafterAddRem(uint32_t type) {
    // The watch daemon is notified after the synchronisation, and even when that failed. Neither
    // outcome reaches the caller, who gets 0.
    synchronizeForNSR();
    if (dmiNotifyWatchd(type) != 0)
        trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_RECOV | 2), 9425, me());
    return 0;
}

int initiateNSRSync() { return failoverComm().synchronizeDMAPIDispositions(); }

int HSM_Comm_Function_Implementation_SynchronizeDMAPIDispositions::SynchronizeDMAPIDispositions() {
    TRACE(TR_RECOV,
          "(%s): (%s) Performing synchronization between the local and global file event "
          "handling.\n",
          "SynchronizeDMAPIDispositions", me());
    // Neither syncMutex nor the rebuild of the global state is involved here, unlike in
    // synchronizeNSR; without a recall session the answer is -1.
    uint64_t recall = dmiQueryBuddy("rec", 0);
    return recall != 0 ? synchronizeDispo(recall) : -1;
}
