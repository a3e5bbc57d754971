// The codec's verbs of the volume exchange: Confirm, ConfirmRespNum,
// GetVolumeInfo and GetVolumeInfoResp.
#include <cstring>

#include "messages/trace.h"
#include "messages/verb_dump.h"
#include "platform/wire_fields.h"
#include "verbs/verb_fields.h"
#include "vserver/backupset/volume_reader.h"
#include "vserver/core/virtual_server_cu.h"
#include "vserver/core/vs_session.h"

// Builds and takes apart the verbs by which a volume is asked for from the client, each in a
// session buffer. A send method zeroes the verb, fills it in and hands it to sessSendVerb. A
// receive method takes a verb from recvSkippingCrc and gives the buffer back afterwards, also when
// a field check throws an int code, which becomes its result. ZolPvrSession::getVolume calls them
// in pairs, a send and then its answer.
static const char trSrcFile[] = __FILE_NAME__;

namespace {
constexpr int RC_PROTOCOL = 136;
}

int ZolVirtualServerCU::vscuSendConfirmRequest(ZolVirtualServerSession *s) {
    TRACE(TR_ENTER, "=========> Entering vscuSendConfirmRequest()\n");
    uint8_t *verb = s->getSessionBuffer();
    if (verb == nullptr)
        return -72;
    memset(verb, 0, 4);
    cuSetVerbHeader(verb, VS_VB_CONFIRM, 4);
    TRACE(TR_VERBINFO, "vscuSendConfirmRequest: sending Confirm\n");
    return s->sessSendVerb(verb);
}

// The caller must look at the result before *stop, which is also 0 when the receive or the check
// fails.
int ZolVirtualServerCU::vscuGetConfirmNumResponse(ZolVirtualServerSession *s, int *stop) {
    TRACE(TR_ENTER, "=========> Entering vscuGetConfirmNumResponse()\n");
    *stop = 0;
    uint8_t *verb = nullptr;
    int rc = recvSkippingCrc(s, &verb);
    if (rc != 0)
        return rc;
    try {
        // Just the value 2 in byte 4 lets the reading go on; any other answer counts as a stop.
        cuCheckVerbCode(verb, VS_VB_CONFIRMRESPNUM, 7);
        *stop = verb[4] == 2 ? 0 : 1;
    } catch (int code) {
        rc = code;
    }
    s->returnSessionBuffer(verb);
    return rc;
}

int ZolVirtualServerCU::vscuSendGetVolumeInfoRequest(ZolVirtualServerSession *s, uint8_t order,
                                                     uint8_t number) {
    TRACE(TR_ENTER, "=========> Entering vscuSendGetVolumeInfoRequest()\n");
    uint8_t *verb = s->getSessionBuffer();
    if (verb == nullptr)
        return RC_PROTOCOL;
    // Bytes not set below go out as zero.
    memset(verb, 0, 35);
    verb[12] = 1;
    verb[13] = order;
    verb[14] = number;
    cuSetVerbHeader(verb, VS_VB_GETVOLUMEINFO, 35);
    if (TR_VERBDETAIL)
        trPrintVerb(trSrcFile, __LINE__, verb);
    return s->sessSendVerb(verb);
}

int ZolVirtualServerCU::vscuGetGetVolumeInfoResp(ZolVirtualServerSession *s, int *deviceClass,
                                                 pvrSpecs_t *specs, char *name,
                                                 unsigned nameSize) {
    TRACE(TR_ENTER, "=========> Entering vscuGetGetVolumeInfoResp()\n");
    // Cleared first, so the name is empty when the method returns early.
    if (name != nullptr && nameSize > 0)
        name[0] = '\0';
    uint8_t *verb = nullptr;
    int rc = recvSkippingCrc(s, &verb);
    if (rc != 0)
        return rc;
    // Another verb in place of the answer gives 136 here, before any field is read.
    if (cuGetVerbCode(verb) != VS_VB_GETVOLUMEINFORESP) {
        s->returnSessionBuffer(verb);
        return RC_PROTOCOL;
    }
    try {
        cuCheckVerbCode(verb, VS_VB_GETVOLUMEINFORESP, 38);
        *deviceClass = verb[13] == 2 ? 2 : 1;
        // Starts as zeros, and a 0 in a read parameter asks for the device's default.
        uint8_t raw[16] = {};
        cuVchar2MemFunc(verb, verb + 18, verb + 38, raw, sizeof raw, "recSpecs", trSrcFile,
                        __LINE__);
        // Four numbers in the host's own order: both ends are this process.
        memcpy(&specs->tapeBlockSize, raw, 4);
        memcpy(&specs->diskBlockSize, raw + 4, 4);
        memcpy(&specs->tapeBufferCount, raw + 8, 4);
        memcpy(&specs->diskBufferCount, raw + 12, 4);
        vscuExtractVcharFunc(KIND_DELIMITER, verb, verb + 14, verb + 38, name, nameSize, 0, 21, 0,
                             "volumeName", trSrcFile, __LINE__);
    } catch (int code) {
        TRACE(TR_SESSION, "vscuGetGetVolumeInfoResp: caught %d\n", code);
        rc = code;
    }
    s->returnSessionBuffer(verb);
    // An answer without a volume name counts as the user's stop, so getVolume returns 101 and
    // mounts nothing.
    if (rc == 0 && name[0] == '\0')
        rc = PVR_RC_STOPPED;
    return rc;
}
