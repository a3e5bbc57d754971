// The table of managed file systems: lookups and refreshes from the mount
// table and the configuration files, and the adding, updating and removing
// of a file system's configuration.
#include "hsm/common/hsm_fs_table.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <unistd.h>

#include "hsm/common/hsm_fs_config.h"
#include "hsm/common/mounted_fs.h"
#include "hsm/common/program_identity.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "platform/mount_table.h"
#include "platform/stdio_wrappers.h"

// Answers whether a file system is managed and with what settings, by keeping a map of entries in
// step with two sources: a cached mounted list, which supplies the names, and the configuration
// files, whose successful reading lets an entry stand. A single lookup goes through updateEntry
// and refreshes one name, while updateManagedTable walks the whole mounted list and drops whatever
// it did not confirm. Adding, updating and removing work on the files and bring the map into line
// with the outcome. The lock is recursive because these methods call one another while holding it.
static const char trSrcFile[] = __FILE_NAME__;

int HsmFsTable::s_migOnOtherNode = 0;

namespace {

const char *who() { return hsmWhoAmI(nullptr); }

// For messages only: an empty name is displayed as "/". The pointer may point into name, so it
// must not outlive that string.
const char *shown(const std::string &name) { return name.empty() ? "/" : name.c_str(); }

// The configured values of two entries agree: the stored ones of the
// request against the values in force of the table's entry.
bool holdsRequested(const HsmFsEntry &have, const HsmFsEntry &want) {
    // The two arguments are not interchangeable: quota, stub size and stanza are taken through
    // getters on have but as raw members of want.
    return have.m_fsName == want.m_fsName && have.m_hwm == want.m_hwm &&
           have.m_lwm == want.m_lwm && have.m_premigPercent == want.m_premigPercent &&
           have.m_ageFactor == want.m_ageFactor && have.m_sizeFactor == want.m_sizeFactor &&
           have.effectiveQuota() == want.m_quota && have.m_maxCand == want.m_maxCand &&
           have.m_minPartial == want.m_minPartial && have.m_minStream == want.m_minStream &&
           have.m_minMigFilesize == want.m_minMigFilesize &&
           have.effectiveStubsize() == want.m_stubsize &&
           have.getFsStanza() == want.m_fsStanza &&
           have.m_spPreferredNode == want.m_spPreferredNode &&
           have.m_spOwnerNode == want.m_spOwnerNode && have.m_maxFiles == want.m_maxFiles;
}

} // namespace

// Constructor and destructor are defaulted here, not in the header, because the unique_ptr member
// needs the complete mountedFSTable, which the header only forward-declares.
HsmFsTable::HsmFsTable() = default;

HsmFsTable::~HsmFsTable() = default;

HsmFsTable *HsmFsTable::the() {
    static HsmFsTable table;
    return &table;
}

void HsmFsTable::updateMountedTable(int force) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    int count = GetMountNumber();
    // The count is a cheap sign of change, not proof: with 12 mounts, one unmounted and another
    // mounted still gives 12 and the old list stays. Callers that must see such a swap pass force.
    // The null test makes the first call build the list.
    if (force == 0 && m_mountedTable != nullptr && count == m_lastMountCount)
        return;
    // This resets the pointer and frees the old list. Should building the new one throw, the
    // pointer is left null and the next call builds again.
    m_mountedTable.reset();
    m_mountedTable = std::make_unique<mountedFSTable>();
    m_lastMountCount = count;
    TRACE(TR_SMFSTABLE, "(%s:updateMountedTable): %d mounts, %d managed candidates\n", who(),
          count, m_mountedTable->getNumberOfMountedFS());
}

bool HsmFsTable::isFsInMountedTable(const std::string &fsName) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (m_mountedTable == nullptr)
        updateMountedTable(0);
    // Unlike the pointer's own reset, this rewinds the list's cursor. A match returns in mid-list,
    // so each search has to start by rewinding.
    m_mountedTable->reset();
    char buffer[MOUNTED_FS_NAME_MAX + 1];
    while (m_mountedTable->getNextMountedFS(buffer) != nullptr)
        if (fsName == buffer)
            return true;
    return false;
}

// Erasing invalidates pos, so callers must go on with the returned iterator. Only cTextException
// counts as a failed read; any other exception passes through and leaves the entry in the map.
HsmFsTable::Table::iterator HsmFsTable::tryReadConfigOrErase(Table::iterator pos,
                                                             int skipValidityCheck,
                                                             bool recentLookWillDo) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    try {
        // The caller's flag says skip, the argument here says check, hence the inversion:
        // skipValidityCheck 0 becomes 1.
        pos->second.readConfig(0, skipValidityCheck == 0 ? 1 : 0, recentLookWillDo);
        return pos;
    } catch (cTextException &e) {
        // The trace must come before the erase, since it reads the name out of the entry.
        TRACE(TR_SMFSTABLE, "(%s:tryReadConfigOrErase): '%s' leaves the table: %s\n", who(),
              pos->first.c_str(), e.what());
        m_table.erase(pos);
        return m_table.end();
    }
}

HsmFsTable::Table::iterator HsmFsTable::tryReadConfigAndAdd(const std::string &fsName,
                                                            int skipValidityCheck) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    // Reading into a local entry keeps a half-read configuration out of the map: on failure the
    // table is just as it was.
    HsmFsEntry entry(fsName);
    try {
        entry.readConfig(0, skipValidityCheck == 0 ? 1 : 0);
    } catch (cTextException &e) {
        TRACE(TR_SMFSTABLE, "(%s:tryReadConfigAndAdd): '%s' not added: %s\n", who(),
              fsName.c_str(), e.what());
        return m_table.end();
    }
    return m_table.insert_or_assign(fsName, entry).first;
}

// A name already in the table is judged by its configuration alone; the mounted list is consulted
// only for a new name.
HsmFsTable::Table::iterator HsmFsTable::updateEntry(const std::string &fsName,
                                                    int skipValidityCheck,
                                                    bool recentLookWillDo) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    auto pos = m_table.find(fsName);
    if (pos != m_table.end())
        return tryReadConfigOrErase(pos, skipValidityCheck, recentLookWillDo);
    if (!isFsInMountedTable(fsName)) {
        // A miss may only mean that the cached list is stale, so it is rebuilt regardless of the
        // mount count and searched once more before the name is given up.
        updateMountedTable(1);
        if (!isFsInMountedTable(fsName))
            return m_table.end();
    }
    return tryReadConfigAndAdd(fsName, skipValidityCheck);
}

int HsmFsTable::getFsEntry(const std::string &fsName, HsmFsEntry &entry, int includeRemoteEntries,
                           int displayError, int skipValidityCheck) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    // A leading '-' looks like a mistyped option rather than a path, so it is refused before any
    // table or file is touched.
    if (!fsName.empty() && fsName[0] == '-') {
        if (displayError != 0)
            nlprintf(1107, fsName.c_str());
        return 0;
    }
    // The entry of one file system is asked for at every step of every
    // file a command handles: a look at its file made a moment ago stands.
    auto pos = updateEntry(fsName, skipValidityCheck, true);
    if (pos == m_table.end()) {
        if (displayError != 0)
            nlfprintf(stderr, 9085, who(), fsName.c_str());
        return 0;
    }
    // Just the value 1 reveals another node's entry. The refused entry stays in the table, so a
    // later call that passes 1 can still get it.
    if (!pos->second.isLocalFs() && includeRemoteEntries != 1) {
        if (displayError != 0)
            nlfprintf(stderr, 9084, who(), fsName.c_str());
        return 0;
    }
    // The caller gets a copy, which stays valid after the lock is released and the table changes.
    // On the paths that return 0, entry is left untouched.
    entry = pos->second;
    return 1;
}

// A name in the table is answered from the map without reading its file again; an unknown one goes
// through getFsEntry, which may add it.
bool HsmFsTable::contains(const std::string &fsName, int includeRemoteEntries) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    auto pos = m_table.find(fsName);
    if (pos != m_table.end()) {
        if (includeRemoteEntries == 1 || pos->second.isLocalFs())
            return true;
        if (includeRemoteEntries == 0)
            nlprintf(9135, who(), shown(fsName));
        return false;
    }
    HsmFsEntry scratch;
    if (getFsEntry(fsName, scratch, includeRemoteEntries, 1, 0) == 1)
        return true;
    nlprintf(includeRemoteEntries != 0 ? 9134 : 9135, who(), shown(fsName));
    return false;
}

// Two passes: the first refreshes or adds an entry for each mounted name and notes those that were
// read, the second removes the rest. With /a, /b and /c in the table and only /a and /c mounted,
// /b is never noted and goes.
void HsmFsTable::updateManagedTable(int force, int skipValidityCheck) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    updateMountedTable(force);
    std::set<std::string> seen;
    m_mountedTable->reset();
    char buffer[MOUNTED_FS_NAME_MAX + 1];
    // The cursor belongs to the shared list, so nothing called in this loop may use
    // isFsInMountedTable, which would rewind it.
    while (m_mountedTable->getNextMountedFS(buffer) != nullptr) {
        std::string name = buffer;
        auto pos = m_table.find(name);
        pos = pos != m_table.end() ? tryReadConfigOrErase(pos, skipValidityCheck)
                                   : tryReadConfigAndAdd(name, skipValidityCheck);
        if (pos != m_table.end())
            seen.insert(name);
    }
    for (auto it = m_table.begin(); it != m_table.end();) {
        if (seen.count(it->first) == 0) {
            TRACE(TR_SMFSTABLE, "(%s:updateManagedTable): '%s' leaves the table\n", who(),
                  it->first.c_str());
            // Erase returns the following position; advancing the erased iterator instead would be
            // undefined.
            it = m_table.erase(it);
        } else {
            ++it;
        }
    }
}

HsmFsTable::Table HsmFsTable::getFsTable(int skipValidityCheck) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    updateManagedTable(0, skipValidityCheck);
    return m_table;
}

bool HsmFsTable::getLastModifiedFsEntry(HsmFsEntry &entry) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    updateManagedTable(0, 0);
    // Starting at 0 with a strict comparison means an entry without a time cannot win, and equal
    // times go to the first name in map order: times 0, 500, 500 select the second entry.
    int32_t newest = 0;
    // Points into the map, which is sound only because the lock is held and nothing alters the
    // table before the copy below.
    const HsmFsEntry *found = nullptr;
    for (const auto &[name, e] : m_table)
        if (e.m_mtime > newest) {
            newest = e.m_mtime;
            found = &e;
        }
    if (found == nullptr)
        return false;
    entry = *found;
    return true;
}

void HsmFsTable::addFs(const HsmFsEntry &entry) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    const std::string &name = entry.m_fsName;
    if (HsmFsEntry::configFileExists(name)) {
        nlprintf(9133, who(), name.c_str());
        throw cTextException("Fs '%s' is already managed.", name.c_str());
    }
    auto pos = m_table.find(name);
    // An entry may be in the table although its file was not found. If it can still be read the
    // name counts as managed; if not, the call erases it and adding goes on.
    if (pos != m_table.end() && tryReadConfigOrErase(pos, 0) != m_table.end()) {
        nlprintf(9133, who(), name.c_str());
        throw cTextException("Fs '%s' is already managed.", name.c_str());
    }
    pos = m_table.insert_or_assign(name, entry).first;
    try {
        // Writing through the table's own entry keeps whatever writeConfig sets in it. If the
        // write throws, the entry is taken out again, so no unwritten file system remains listed.
        pos->second.writeConfig();
    } catch (...) {
        m_table.erase(name);
        throw;
    }
}

void HsmFsTable::updateFs(const HsmFsEntry &entry) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    const std::string &name = entry.m_fsName;
    if (!HsmFsEntry::configFileExists(name) || !isFsInMountedTable(name)) {
        nlprintf(9134, who(), shown(name));
        throw cTextException("Could not find entry for '%s'", name.c_str());
    }
    try {
        // The write is done on a copy and stored afterwards, so a failed write leaves the table's
        // entry unchanged.
        HsmFsEntry written(entry);
        written.writeConfig();
        m_table[name] = written;
    } catch (...) {
        auto pos = m_table.find(name);
        // Without an entry of its own the failure is the caller's to see.
        if (pos == m_table.end())
            throw;
        // Reads back what is now on disk. An exception caught inside that call is finished when it
        // returns, so the bare throw statements below still rethrow the original write failure.
        pos = tryReadConfigOrErase(pos, 0);
        if (pos == m_table.end())
            throw;
        // Another process may have written the same values meanwhile.
        if (holdsRequested(pos->second, entry)) {
            TRACE(TR_SMFSTABLE, "(%s:updateFs): '%s' already holds the values\n", who(),
                  name.c_str());
            return;
        }
        throw;
    }
}

void HsmFsTable::removeFs(const std::string &fsName) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (!HsmFsEntry::configFileExists(fsName)) {
        nlprintf(9134, who(), shown(fsName));
        throw cTextException("there is no sm configuration for fs '%s'.", fsName.c_str());
    }
    HsmFsConfigLock lock;
    if (!lock.lock(fsName)) {
        nlprintf(9028, who(), fsName.c_str());
        throw AcquireFileLockException("Could not acquire lock for file: %s", fsName.c_str());
    }
    std::string oldPath = HsmFsEntry::getConfigFilepathOld(fsName);
    // A modification time of 0 is taken as no file, so an absent file is skipped instead of
    // failing the removal.
    if (getFileMtime(oldPath) != 0 && pkRemove(oldPath.c_str()) != 0) {
        nlprintf(9136, who(), fsName.c_str(), oldPath.c_str());
        throw cTextException("Could not delete old config file '%s'.", oldPath.c_str());
    }
    std::string path = HsmFsEntry::getConfigFilepath(fsName);
    if (getFileMtime(path) != 0 && pkRemove(path.c_str()) != 0) {
        nlprintf(9136, who(), fsName.c_str(), path.c_str());
        throw cTextException("Could not delete xml config file '%s'.", path.c_str());
    }
    // Reached only after both deletions succeeded or were not needed; an earlier failure throws
    // and leaves the entry in place.
    m_table.erase(fsName);
}
