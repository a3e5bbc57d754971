// The option-specific acceptors that rows of the option table name instead
// of the generic parser.  Each takes (object, value, work buffer, line, row,
// apply, source) like every option callback (see optCallback_t) and answers
// 0 or an option error code:
//   102 no memory, 109 no value, 177 an unclosed quote in ASNODENAME,
//   400 a value the option does not take, 402 an unclosed quote,
//   407 a node name with a character that is not allowed, 408 a node name
//   that conflicts with the node name or the host name, 959 a trace file
//   that is a symbolic link.
// Unless an acceptor's comment says otherwise nothing is stored when only
// checking (apply other than 1).
//
// The file-system list options (DOMAIN and its variants, FILESPACE,
// VIRTUALMOUNTPOINT, AUTOMOUNT) are in domain_callbacks.cpp.
#pragma once

#include <cstdint>

#include "options/option_table.h"

// 0, or 407 when name holds a character that is not printable, a "*" or a "#".
int optCheckNodeName(const char *name);

// COMMMETHOD and LANFREECOMMMETHOD: a method of this platform (1 TCPIP,
// 6 V6TCPIP, 3 SHAREDMEM).  TCPBUFFSIZE: 1 to 512 KB, stored in bytes (512 as
// 524287).  TCPWINDOWSIZE: KB held within the row's bounds (message 11099
// when held), stored in bytes also when only checking.
int optCommCallback(optionObject *object, char *value, char *keyword, int line,
                    const optionEntry *row, int apply, uint16_t source);

// DATEFORMAT 0-5 and 7, TIMEFORMAT 0-5, NUMBERFORMAT 1-6; applied to the
// display formats when stored.
int optNLSCallback(optionObject *object, char *value, char *keyword, int line,
                   const optionEntry *row, int apply, uint16_t source);

// ERRORLOGNAME and the error-log directory; an empty or too long name shows
// messages 11340 and 11341 and changes nothing (0).
int optErrorLogNameCallback(optionObject *object, char *value, char *keyword, int line,
                            const optionEntry *row, int apply, uint16_t source);

// ERRORLOGRETENTION and SCHEDLOGRETENTION: N (10000 days) or days and D or S.
int optLogRetentionCallback(optionObject *object, char *value, char *keyword, int line,
                            const optionEntry *row, int apply, uint16_t source);

// LANGUAGE: the language comes from the environment here; nothing is done.
int optLanguageCallback(optionObject *object, char *value, char *keyword, int line,
                        const optionEntry *row, int apply, uint16_t source);

// NODENAME, OFFLOADNODENAME, VIRTUALNODENAME (which makes the passwords
// prompted) and ASNODENAME.
int optMachineNameCallback(optionObject *object, char *value, char *keyword, int line,
                           const optionEntry *row, int apply, uint16_t source);
int optVirtualNodeNameCallback(optionObject *object, char *value, char *keyword, int line,
                               const optionEntry *row, int apply, uint16_t source);
int optAsNodeNameCallback(optionObject *object, char *value, char *keyword, int line,
                          const optionEntry *row, int apply, uint16_t source);

// PRESCHEDULECMD, PRENSCHEDULECMD, POSTSCHEDULECMD, POSTNSCHEDULECMD: the
// command and its wait and blank flags.  A command from the server is taken
// only when the local options set SRVPREPOSTSCHEDDISABLED NO.
int optSchedCallback(optionObject *object, char *value, char *keyword, int line,
                     const optionEntry *row, int apply, uint16_t source);

// SCHEDCMDEXCEPTION: appended to its list, also when only checking.
int optSchedCmdExceptionCallback(optionObject *object, char *value, char *keyword, int line,
                                 const optionEntry *row, int apply, uint16_t source);

// PRESNAPSHOTCMD, POSTSNAPSHOTCMD: a command from the server is taken only
// when the local options set SRVPREPOSTSNAPDISABLED NO.
int optSnapshotCallback(optionObject *object, char *value, char *keyword, int line,
                        const optionEntry *row, int apply, uint16_t source);
int optSnapshotFsIdleWaitCallback(optionObject *object, char *value, char *keyword, int line,
                                  const optionEntry *row, int apply, uint16_t source);

// DIRMC, SNAPSHOTPOLICY and the other class names: the upper-cased name in
// the option's overRideMC record, also when only checking.
int optMCCallback(optionObject *object, char *value, char *keyword, int line,
                  const optionEntry *row, int apply, uint16_t source);

// MEMORYEFFICIENTBACKUP and its disk-cache flag.
int optMemEffCallback(optionObject *object, char *value, char *keyword, int line,
                      const optionEntry *row, int apply, uint16_t source);

// MANAGEDSERVICES: SCHEDULE 1 | WEBCLIENT 2 (the field is cleared first, also
// when only checking).  REVOKEREMOTEACCESS: NONE 0xFFFF, ACCESS clears bit 0.
// WEBPORTS: two ports, each 0 or within the row's bounds.
int optCADModeCallback(optionObject *object, char *value, char *keyword, int line,
                       const optionEntry *row, int apply, uint16_t source);
int optRevokeAccessCallback(optionObject *object, char *value, char *keyword, int line,
                            const optionEntry *row, int apply, uint16_t source);
int optWebPortCallback(optionObject *object, char *value, char *keyword, int line,
                       const optionEntry *row, int apply, uint16_t source);

// USERS and GROUPS: the names, each with a blank before and after.
int optUserGroupCallback(optionObject *object, char *value, char *keyword, int line,
                         const optionEntry *row, int apply, uint16_t source);

// TESTFLAGS, TFLAGS, TRACEFLAGS and TRACEFILE, handed to the trace facility.
int optFlagCallback(optionObject *object, char *value, char *keyword, int line,
                    const optionEntry *row, int apply, uint16_t source);

// VMLIST, DOMAIN.VMFILE, DOMAIN.VMFULL: the list text.
int optVMListCallback(optionObject *object, char *value, char *keyword, int line,
                      const optionEntry *row, int apply, uint16_t source);

// VELQNODE: appended to its list unless already there.
int optDPNodeCallback(optionObject *object, char *value, char *keyword, int line,
                      const optionEntry *row, int apply, uint16_t source);

// NWUSER and NWEXITNLMPROMPT have no meaning here.
int optNWUserCallback(optionObject *object, char *value, char *keyword, int line,
                      const optionEntry *row, int apply, uint16_t source);
int optNWWaitCallback(optionObject *object, char *value, char *keyword, int line,
                      const optionEntry *row, int apply, uint16_t source);

// The file-system lists (domain_callbacks.cpp): DOMAIN, DOMAIN.IMAGE,
// DOMAIN.SNAPSHOT, DOMAIN.NAS, FILESPACE and VIRTUALMOUNTPOINT, AUTOMOUNT.
int optDomainCallback(optionObject *object, char *value, char *keyword, int line,
                      const optionEntry *row, int apply, uint16_t source);
int optImgDomainCallback(optionObject *object, char *value, char *keyword, int line,
                         const optionEntry *row, int apply, uint16_t source);
int optSnapDomainCallback(optionObject *object, char *value, char *keyword, int line,
                          const optionEntry *row, int apply, uint16_t source);
int optNasDomainCallback(optionObject *object, char *value, char *keyword, int line,
                         const optionEntry *row, int apply, uint16_t source);
int optMountPointCallback(optionObject *object, char *value, char *keyword, int line,
                          const optionEntry *row, int apply, uint16_t source);
int optAutomountCallback(optionObject *object, char *value, char *keyword, int line,
                         const optionEntry *row, int apply, uint16_t source);
