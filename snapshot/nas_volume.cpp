/*
 * Classifies NAS exports and shares, checks whether snapshots can be taken, and reports the filer
 * volume behind a path. A caller gets a mapper from nsInitDiskMapper, may pass it to
 * nsGetNasVolumeInfo repeatedly, and ends with nsFreeDiskMapper. nsGetNasVolumeInfo gives the path
 * to the mapper, maps it, and copies the strings to the caller's buffers only after all of them
 * are known to fit.
 */
#include "snapshot/nas_volume.h"

#include <cstring>
#include <new>
#include <unistd.h>

#include "foundation/guarded_memory.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "messages/fs_info_block.h"
#include "snapshot/disk_mapper.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

// The caller passes its own __LINE__ so that the log names the place that failed and not this
// helper. nlMessage allocates the text, which is released here.
void logInternal(const char *routine, const char *reason, int code, int line) {
    char *text = nullptr;
    nlMessage(&text, 5250, routine, reason, code, trSrcFile, line);
    if (text != nullptr) {
        LogMsg(text);
        VUD_FREE(text);
    }
}

bool fits(const char *text, size_t length) {
    return length < NS_NAS_FIELD_SIZE && text != nullptr;
}

// Takes a length because text may be a slice of a longer string, like the volume name inside the
// exported path. The length must have passed fits, which leaves room for the terminator.
void putField(char *out, const char *text, size_t length) {
    memcpy(out, text, length);
    out[length] = '\0';
}

} // namespace

int scIsNasQtree(unsigned fsType, char *remoteVolume, const char *exportPath) {
    if (remoteVolume == nullptr || exportPath == nullptr || remoteVolume[0] == '\0' ||
        exportPath[0] == '\0')
        return -1;
    if (fsType == 2) {
        // An export path that does not contain the volume name at all is answered as a whole
        // volume.
        if (strstr(exportPath, remoteVolume) == nullptr)
            return SC_NAS_VOLUME;
        // Looks for a slash behind the five characters of /vol/: /vol/vol1 has none and is a
        // volume, /vol/vol1/q1 has one and is a qtree. The length test keeps the offset inside the
        // string.
        if (strlen(exportPath) > 5 && strchr(exportPath + 5, '/') != nullptr)
            return SC_NAS_QTREE;
        return SC_NAS_VOLUME;
    }
    const char *prefix = nullptr;
    if (strstr(remoteVolume, "C:\\vol\\") != nullptr)
        prefix = "C:\\vol\\";
    else if (strstr(remoteVolume, "/vol/") != nullptr)
        prefix = "/vol/";
    else
        return SC_NAS_NOT_FILER;
    size_t skip = strlen(prefix);
    size_t length = strlen(remoteVolume);
    const char *rest = length > skip ? remoteVolume + skip : remoteVolume + length;
    if (strchr(rest, '/') != nullptr)
        return SC_NAS_QTREE;
    // With /vol/vol1 the rest is vol1, which moves to the front of the same buffer. Source and
    // target overlap, so memcpy would not do; the extra byte carries the terminator.
    memmove(remoteVolume, rest, strlen(rest) + 1);
    return SC_NAS_VOLUME;
}

// Tests the effective user first and logs a message of its own for it, so a missing privilege is
// not reported as a missing plug-in.
int scVerifySnapshotEnv() {
    if (geteuid() != 0) {
        char *text = nullptr;
        nlMessage(&text, 2834);
        if (text != nullptr) {
            LogMsg(text);
            VUD_FREE(text);
        }
        return -1;
    }
    if (!psSnapshotAvailable()) {
        logInternal("scVerifySnapshotEnv()", "Snapshot plugin not available.", -1, __LINE__);
        return -1;
    }
    return 0;
}

int nsInitDiskMapper(void **mapper) {
    if (mapper == nullptr)
        return 109;
    *mapper = new (std::nothrow) PsDiskMapper(SharedUtilP);
    // The nothrow form of new gives null on exhaustion, which becomes 102 and not an exception.
    return *mapper != nullptr ? 0 : 102;
}

void nsFreeDiskMapper(void *mapper) {
    if (mapper == nullptr)
        return;
    // The cast back is needed for the right destructor to run, so mapper must come from
    // nsInitDiskMapper.
    PsDiskMapper *m = static_cast<PsDiskMapper *>(mapper);
    m->dmFreeMountList();
    delete m;
}

int nsGetNasVolumeInfo(void *mapper, unsigned fsType, const char *inputPath, char *volumeOut,
                       char *filerOut, char *exportPathOut, char *mountOptionsOut,
                       int *diskMapRc) {
    // Set before the checks, so the caller reads 0 here even when the call fails on its arguments.
    if (diskMapRc != nullptr)
        *diskMapRc = 0;
    if (inputPath == nullptr || inputPath[0] == '\0' || volumeOut == nullptr ||
        filerOut == nullptr || exportPathOut == nullptr || mountOptionsOut == nullptr) {
        logInternal("nsGetNasVolumeInfo()", "Invalid input parameters passed to function.", 109,
                    __LINE__);
        return -1;
    }
    if (mapper == nullptr) {
        logInternal("nsGetNasVolumeInfo()", "Invalid diskmapper object passed to function.", 109,
                    __LINE__);
        return -1;
    }
    PsDiskMapper *m = static_cast<PsDiskMapper *>(mapper);
    char reason[NS_NAS_FIELD_SIZE + 128];
    // Built ahead because two failure paths below log it; snprintf cuts a path that is too long
    // for the message.
    snprintf(reason, sizeof reason, "dmMapNfsVolume() failed to map remote volume for path: <%s>.\n",
             inputPath);
    int rc = m->dmSetEntityName(inputPath, 0);
    DmVolInfo info{};
    if (rc == 0)
        rc = m->dmMapNasVolume(&info);
    // A path outside NFS is an ordinary answer, so it is neither logged nor treated as a failure.
    if (rc == DM_RC_NOT_NFS)
        return 0; // not on a NAS mount
    if (rc != 0) {
        logInternal("nsGetNasVolumeInfo()", reason, rc, __LINE__);
        return -1;
    }
    SharedUtil *util = SharedUtilP;
    // Exits below go through this so that the mapped strings are released. They must go back to
    // the utility object that the mapper allocated them from.
    auto done = [&](int result) {
        DiskMapper::freeVolInfo(util, &info, 0);
        return result;
    };
    if (info.volType != DM_VOL_FILER)
        return done(0);
    if (info.volume == nullptr || info.volume[0] == '\0' || info.filerHost == nullptr ||
        info.filerHost[0] == '\0') {
        logInternal("nsGetNasVolumeInfo()", reason, 0, __LINE__);
        return done(-1);
    }
    // The filer volume: for an export the path's part after "/vol/", up to
    // the next "/"; for a share the share path.
    const char *volume;
    size_t volumeLength;
    if (fsType == 2) {
        // The offset is valid because DM_VOL_FILER is set only for paths that start with /vol/.
        // /vol/vol1/home gives vol1 with length 4.
        volume = info.volume + 5;
        const char *slash = strchr(volume, '/');
        volumeLength = slash != nullptr ? static_cast<size_t>(slash - volume) : strlen(volume);
    } else {
        volume = info.sharePath;
        volumeLength = volume != nullptr ? strlen(volume) : 0;
        if (volumeLength == 0) {
            TRACE(TR_SNAPSHOT, "nsGetNasVolumeInfo(): unable to obtain remote share path.\n");
            return done(-1);
        }
    }
    size_t exportLength = strlen(info.volume);
    size_t filerLength = strlen(info.filerHost);
    size_t optionsLength = info.mountOptions != nullptr ? strlen(info.mountOptions) : 0;
    // All sizes are checked before the first copy, so a name that is too long leaves the four
    // buffers untouched.
    if (!fits(volume, volumeLength) || !fits(info.volume, exportLength) ||
        !fits(info.filerHost, filerLength) || optionsLength >= NS_NAS_FIELD_SIZE) {
        logInternal("nsGetNasVolumeInfo()", "A name does not fit its buffer.", 109, __LINE__);
        return done(-1);
    }
    if (diskMapRc != nullptr)
        *diskMapRc = info.result;
    putField(exportPathOut, info.volume, exportLength);
    putField(volumeOut, volume, volumeLength);
    putField(filerOut, info.filerHost, filerLength);
    // Without options the caller's buffer is not written at all, not even emptied.
    if (optionsLength > 0)
        putField(mountOptionsOut, info.mountOptions, optionsLength);
    return done(0);
}
