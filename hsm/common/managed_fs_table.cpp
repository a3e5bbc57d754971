// The iterator over a copy of the managed file-system table and the text
// operations with their return codes.
#include "hsm/common/managed_fs_table.h"

#include "hsm/common/hsm_fs_table.h"
#include "hsm/common/program_identity.h"
#include "messages/trace.h"

// Hands out file-system entries one by one from a private map, and turns exceptions from the
// shared HsmFsTable into small return codes. A walk starts expired, so the first getEntry or reset
// fetches the map; later changes to the shared table show up only after end and a new fetch. The
// static operations go straight to HsmFsTable and touch no walking object.
static const char trSrcFile[] = __FILE_NAME__;

namespace {
const char *who() { return hsmWhoAmI(nullptr); }
} // namespace

// m_localTable is declared before m_current, so the map already exists when its end() is taken.
managedFsTable::managedFsTable() : m_current(m_localTable.end()) {}

void managedFsTable::reset(int skipValidityCheck) {
    if (m_expired) {
        // The flag is cleared only after the fetch has returned; if getFsTable throws, the copy
        // stays expired and the next call tries again.
        m_localTable = HsmFsTable::the()->getFsTable(skipValidityCheck);
        m_expired = false;
    }
    // Must follow the assignment above, which invalidates iterators into the old map contents.
    m_current = m_localTable.begin();
}

void managedFsTable::end() { m_expired = true; }

int managedFsTable::getEntry(HsmFsEntry &entry, int includeRemoteEntries, int skipValidityCheck) {
    // skipValidityCheck matters only when this fetch happens; with a copy still in force it is
    // ignored.
    if (m_expired)
        reset(skipValidityCheck);
    if (includeRemoteEntries == 0)
        while (m_current != m_localTable.end() && !m_current->second.isLocalFs())
            ++m_current;
    // The copy is not marked expired here, so further calls keep returning 0 until reset or end is
    // called. The caller's entry is left unchanged.
    if (m_current == m_localTable.end())
        return 0;
    entry = m_current->second;
    ++m_current;
    return 1;
}

int managedFsTable::addEntry(const char *fsName, const char *hwm, const char *lwm,
                             const char *premig, const char *ageFactor, const char *sizeFactor,
                             const char *stubsize, const char *quota, const char *maxCand,
                             const char *minPartial, const char *minStream,
                             const char *minMigFilesize, const char *stanza,
                             const char *maxFiles) {
    HsmFsEntry entry;
    // The two null arguments are the preferred and owner node, which addEntry does not take from
    // its caller. A result of 0 returns before the shared table is touched.
    if (entry.convertValues(fsName, hwm, lwm, premig, ageFactor, sizeFactor, stubsize, quota,
                            nullptr, nullptr, maxCand, minPartial, minStream, minMigFilesize,
                            stanza, maxFiles, 1) == 0)
        return 2;
    try {
        HsmFsTable::the()->addFs(entry);
    } catch (AcquireFileLockException &e) {
        TRACE(TR_SMFSTABLE, "(%s:addEntry): %s\n", who(), e.what());
        return 3;
    } catch (XMLWriteException &e) {
        TRACE(TR_SMFSTABLE, "(%s:addEntry): %s\n", who(), e.what());
        return 1;
    } catch (EntryInvalidException &e) {
        TRACE(TR_SMFSTABLE, "(%s:addEntry): %s\n", who(), e.what());
        return 2;
    }
    return 0;
}

int managedFsTable::updateEntry(const char *fsName, const char *hwm, const char *lwm,
                                const char *premig, const char *ageFactor,
                                const char *sizeFactor, const char *stubsize, const char *quota,
                                const char *preferredNode, const char *ownerNode,
                                const char *maxCand, const char *minPartial,
                                const char *minStream, const char *minMigFilesize,
                                const char *stanza, const char *maxFiles) {
    if (fsName == nullptr || !HsmFsEntry::configFileExists(fsName))
        return 2;
    HsmFsEntry entry(fsName);
    try {
        // The stored configuration is loaded first, so the texts are converted on top of the
        // existing values. Only XMLReadException becomes a code here; another exception type
        // leaves updateEntry.
        entry.readConfig(1, 0);
    } catch (XMLReadException &e) {
        TRACE(TR_SMFSTABLE, "(%s:updateEntry): %s\n", who(), e.what());
        return 3;
    }
    if (entry.convertValues(fsName, hwm, lwm, premig, ageFactor, sizeFactor, stubsize, quota,
                            preferredNode, ownerNode, maxCand, minPartial, minStream,
                            minMigFilesize, stanza, maxFiles, 1) == 0)
        return 4;
    try {
        HsmFsTable::the()->updateFs(entry);
    } catch (EntryInvalidException &e) {
        TRACE(TR_SMFSTABLE, "(%s:updateEntry): %s\n", who(), e.what());
        return 4;
    } catch (AcquireFileLockException &e) {
        TRACE(TR_SMFSTABLE, "(%s:updateEntry): %s\n", who(), e.what());
        return 5;
    } catch (XMLWriteException &e) {
        TRACE(TR_SMFSTABLE, "(%s:updateEntry): %s\n", who(), e.what());
        return 3;
    } catch (cTextException &e) {
        TRACE(TR_SMFSTABLE, "(%s:updateEntry): %s\n", who(), e.what());
        return 2;
    }
    return 0;
}

bool managedFsTable::deleteEntry(const char *fsName) {
    try {
        // A null name is passed on as an empty text. Only cTextException becomes false; other
        // exception types reach the caller.
        HsmFsTable::the()->removeFs(fsName != nullptr ? fsName : "");
    } catch (cTextException &e) {
        TRACE(TR_SMFSTABLE, "(%s:deleteEntry): %s\n", who(), e.what());
        return false;
    }
    return true;
}
