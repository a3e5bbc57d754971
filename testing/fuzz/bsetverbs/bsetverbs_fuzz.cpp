// The backup-set server's readers on verbs of outside bytes: the decoders
// of the stream's verbs (as a volume gives them), the readers of the
// object-set requests (as the client sends them) and the filter built from
// a restore request's names, matched against a name of the input.
//
// Input: byte 0 chooses the reader; the rest is the verb, whose header the
// target writes with the reader's code and the verb's length (as the volume
// reader and the session guarantee).  The verb lies in a buffer as long as
// itself, so a read past its end is a read past the buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/guarded_memory.h"
#include "platform/wire_fields.h"
#include "vserver/backupset/backupset_server.h"
#include "vserver/backupset/backupset_verbs.h"
#include "vserver/core/session_manager.h"
#include "vserver/core/vs_session.h"

namespace {

const uint32_t kCodes[] = {
    VS_VB_OBJECTSETINSNORM, VS_VB_OBJECTINSNORM,        VS_VB_OBJECTSETTOC,
    VS_VB_OBJECTSETMTOC,    VS_VB_OBJECTSETTOCINDEX,    VS_VB_FRAMEDDATA,
    VS_VB_ENDFRAMEDDATA,    VS_VB_OBJECTSETQUERY,       VS_VB_OBJECTSETCONTENTSQUERY,
    VS_VB_OBJECTNOQUERYRESTORE, VS_VB_FSOBJECTSETQRY,   VS_VB_OBJECTDESCQRY,
};

void freeList(filterItem_t *head) {
    while (head != nullptr) {
        filterItem_t *next = head->next;
        VUD_FREE(head->rawForm);
        VUD_FREE(head);
        head = next;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    const uint32_t code = kCodes[data[0] % (sizeof kCodes / sizeof kCodes[0])];
    const uint32_t head = code < 0x100 ? 4 : 12;
    size_t length = size - 1 + head;
    if (length > (code < 0x100 ? 0xFFFFu : 0x100000u))
        return 0;
    auto *verb = static_cast<uint8_t *>(malloc(length));
    memcpy(verb + head, data + 1, size - 1);
    if (code < 0x100) {
        SetTwo(verb, (unsigned short)length);
        verb[2] = (uint8_t)code;
        verb[3] = 0xA5;
    } else {
        SetTwo(verb, 0);
        verb[2] = 8;
        verb[3] = 0xA5;
        SetFour(verb + 4, code);
        SetFour(verb + 8, (uint32_t)length);
    }
    switch (code) {
    case VS_VB_OBJECTSETINSNORM: {
        ObjectSetInsNormData d;
        vscuGetObjectSetInsNorm(verb, &d);
        char descr[8193];
        vscuGetStreamText(verb, 35, 122, 11, descr, sizeof descr);
        break;
    }
    case VS_VB_OBJECTINSNORM: {
        ObjectInsNormData d;
        vscuGetObjectInsNorm(verb, &d);
        uint8_t info[513];
        uint32_t n = 0;
        vscuGetStreamBytes(verb, 56, 149, info, sizeof info, &n);
        break;
    }
    case VS_VB_OBJECTSETTOC: {
        ObjectSetTOCData d;
        vscuGetObjectSetTOC(verb, &d);
        break;
    }
    case VS_VB_OBJECTSETMTOC: {
        ObjectSetMTOCData d;
        vscuGetObjectSetMTOC(verb, &d);
        break;
    }
    case VS_VB_OBJECTSETTOCINDEX: {
        ObjectSetIndexData d;
        vscuGetObjectSetTOCIndex(verb, &d);
        vscuGetObjectSetMTOCIndex(verb, &d);
        break;
    }
    case VS_VB_FRAMEDDATA:
    case VS_VB_ENDFRAMEDDATA: {
        FramedDataData d;
        vscuGetFramedData(verb, &d);
        vscuGetEndFramedData(verb, &d);
        break;
    }
    default: {
        ZolVirtualServerSession s(nullptr, 0);
        s.getSessionBufferObject()->Attach(verb, (uint32_t)length);
        char node[65], owner[65], name[55], descr[256], fs[1025], set[8193];
        uint8_t a = 0, b = 0, c = 0;
        if (code == VS_VB_OBJECTSETQUERY) {
            vscuGetObjectSetQueryRequest(&s, node, sizeof node, owner, sizeof owner, name,
                                         sizeof name, descr, sizeof descr, &a, &b, &c);
        } else if (code == VS_VB_OBJECTSETCONTENTSQUERY) {
            vscuGetObjectSetContentsQueryRequest(&s, node, sizeof node, &a, &b);
        } else if (code == VS_VB_FSOBJECTSETQRY) {
            if (vscuGetObjectSetFsQueryRequest(&s, node, sizeof node, fs, sizeof fs, set,
                                               sizeof set, &a, &b, &c) == 0) {
                char pattern[VS_BSET_WORK_SIZE];
                vsFsQueryPattern(fs, pattern);
            }
        } else if (code == VS_VB_OBJECTDESCQRY) {
            vscuGetObjectDescQryRequest(&s, node, sizeof node, &a);
        } else if (code == VS_VB_OBJECTNOQUERYRESTORE) {
            ObjectNoQueryRestoreData r;
            char pattern[VS_BSET_WORK_SIZE];
            if (vscuGetObjectNoQueryRestoreRequest(&s, &r) == 0 &&
                vsRestorePattern(r.fsName, r.hl, r.ll, pattern)) {
                wchar_t wide[VS_BSET_WORK_SIZE];
                size_t i = 0;
                for (; pattern[i] != '\0'; i++)
                    wide[i] = (wchar_t)(unsigned char)pattern[i];
                wide[i] = L'\0';
                filterItem_t *list = nullptr;
                if (ZolVirtualServerSessionManager::AddFilterItem(&list, wide, 1) == 0) {
                    std::string joined = std::string(r.fsName) + r.hl + r.ll + r.owner;
                    ZolVirtualServerSessionManager::WantObject(list, joined.c_str());
                    ZolVirtualServerSessionManager::WantObject(list, r.objectSetName);
                }
                freeList(list);
            }
        }
        s.getSessionBufferObject()->Attach(nullptr, 0);
        break;
    }
    }
    free(verb);
    return 0;
}
