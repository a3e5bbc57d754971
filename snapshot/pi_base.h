// The base of a driver for one kind of plug-in library: the instantiated
// plug-in object, the driver's item list under a nested mutex, the plug-in's
// type and handle, and the callback bundle through which work the plug-in
// does on a thread of its own reports to the task status of the backup.  It
// also finds, in the process-wide plug-in table, the loaded plug-ins of one
// type whose capabilities match a request.
//
// Codes: 0 success, 102 no memory, 109 invalid argument, 4004 no such
// plug-in, 4005 plug-ins not supported, -1 not initialised (list
// operations) or no mutex (lock operations).
#pragma once

#include <cstdint>

#include "foundation/sorted_list.h"
#include "platform/plugin_table.h"
#include "platform/threads.h"

struct Sess_o;
struct sessCloneData;
class ZolTaskStatus;
class ZolTaskletStatus;

// The status callback: code, block (or the report the code carries), the
// tasklet.
typedef int (*piCallBackRoutine_t)(int code, void *block, void *tasklet);

// What queryForPIType appends to the caller's list: the caller's list frees
// it (ZolPISnapshot::cleanUpPluginInfo frees the criteria copy, then the
// item).
struct pluginInfo {
    uint8_t piType;
    uint16_t piHandle;
    void *criteria; // copyPluginCriteria of the plug-in's own criteria
};

class ZolPICallBack {
public:
    ZolPICallBack() = default;
    ~ZolPICallBack() { ReleaseResources(); }
    ZolPICallBack(const ZolPICallBack &) = delete;
    ZolPICallBack &operator=(const ZolPICallBack &) = delete;

    // 109 for a null session, else SetupCallBackTaskletAndSession.
    int setupCallBack(Sess_o *sess, int withMiniStats, const char *name);
    // Normal path: a tasklet of the task status on the parent session.
    // Under the test flag CREATEPLUGINSESSION a twin of the parent session
    // is made and checked, and the tasklet is made on it.
    int SetupCallBackTaskletAndSession(Sess_o *parentSess, int withMiniStats, const char *name);
    // Wipes and frees the clone record, deletes the tasklet and drops the
    // twin session.
    void ReleaseResources();

    Sess_o *sessP = nullptr; // not owned
    piCallBackRoutine_t callBackRoutine = nullptr;
    sessCloneData *cloneData = nullptr; // only under CREATEPLUGINSESSION
    ZolTaskStatus *taskStatus = nullptr; // not owned
    ZolTaskletStatus *tasklet = nullptr;

private:
    // The twin made under CREATEPLUGINSESSION; kept apart from sessP (which
    // prepareCallBack points at the parent) so that release drops it.
    Sess_o *twinSess = nullptr;
};

class ZolPIBase {
public:
    ZolPIBase();
    virtual int init(unsigned short piHandle, void *appData, void *initOut) = 0;
    virtual ~ZolPIBase();
    // Nonzero when the available criteria satisfy the requested ones.
    virtual int matchPluginCriteria(void *requested, void *available);
    // A new copy of a plug-in's criteria, or null.
    virtual void *copyPluginCriteria(void *criteria);

    ZolPIBase(const ZolPIBase &) = delete;
    ZolPIBase &operator=(const ZolPIBase &) = delete;

    int lock();
    int unlock();
    int returnUnlocked(int rc) {
        unlock();
        return rc;
    }

    int isInit() const { return initialized; }
    void setInit(int value) { initialized = value; }
    unsigned char getPIType() const { return piType; }
    int isPISupported() const { return piSupported; }
    static int IsPISupported();

    int addListItem(void *item);
    void *getListItem(unsigned index);
    void *findListItem(void *key, JyxccAbstractCompare *cmp);
    int delListItem(void *key, JyxccAbstractCompare *cmp);

    // Appends a pluginInfo to found for every loaded plug-in of the type
    // whose criteria match (every one with null criteria); 0 also when none
    // matched.
    int queryForPIType(unsigned char type, void *criteria, JyxcgLinkedList *found);
    // Takes the plug-in of pi and runs init once; 0 without change when
    // already initialised.
    int setPIType(pluginInfo *pi, void *initOut, void *appData);
    int setCallBackTaskStatus(ZolTaskStatus *ts);
    int setCallBackRoutine(piCallBackRoutine_t routine);
    int prepareCallBack(Sess_o *sess, int withMiniStats, const char *name);

    void ReleaseResources();

protected:
    int piSupported;
    MutexDesc *mutex = nullptr;
    uint8_t piType = 0;
    uint16_t piHandle = 0;
    int initialized = 0;
    Plugin_t *pluginObj = nullptr;
    JyxcgLinkedList *piListP = nullptr;
    ZolPICallBack *callBackP = nullptr;
};
