// The option-specific acceptors that rows of the option table name instead
// of the generic parser.  Each takes (object, value, work buffer, line, row,
// apply, source) like every option callback (see optCallback_t).
//
// These are first versions: each accepts its value the way the generic
// parser would for the row's type (a text is stored as typed, a number is
// read and checked against the row's bounds, a word is looked up in the
// row's keyword list), the communication methods are found in their table,
// and the list options add their names to the object's lists.  The side
// effects of the full acceptors (trace set-up, display formats, node-name
// rules, domain keywords, automounting) are not done yet.
#pragma once

#include <cstdint>

#include "options/option_table.h"

int optCommCallback(optionObject *object, char *value, char *keyword, int line,
                    const optionEntry *row, int apply, uint16_t source);
int optNLSCallback(optionObject *object, char *value, char *keyword, int line,
                   const optionEntry *row, int apply, uint16_t source);
int optErrorLogNameCallback(optionObject *object, char *value, char *keyword, int line,
                            const optionEntry *row, int apply, uint16_t source);
int optLogRetentionCallback(optionObject *object, char *value, char *keyword, int line,
                            const optionEntry *row, int apply, uint16_t source);
int optLanguageCallback(optionObject *object, char *value, char *keyword, int line,
                        const optionEntry *row, int apply, uint16_t source);
int optMachineNameCallback(optionObject *object, char *value, char *keyword, int line,
                           const optionEntry *row, int apply, uint16_t source);
int optVirtualNodeNameCallback(optionObject *object, char *value, char *keyword, int line,
                               const optionEntry *row, int apply, uint16_t source);
int optAsNodeNameCallback(optionObject *object, char *value, char *keyword, int line,
                          const optionEntry *row, int apply, uint16_t source);
int optSchedCallback(optionObject *object, char *value, char *keyword, int line,
                     const optionEntry *row, int apply, uint16_t source);
int optSchedCmdExceptionCallback(optionObject *object, char *value, char *keyword, int line,
                                 const optionEntry *row, int apply, uint16_t source);
int optSnapshotCallback(optionObject *object, char *value, char *keyword, int line,
                        const optionEntry *row, int apply, uint16_t source);
int optSnapshotFsIdleWaitCallback(optionObject *object, char *value, char *keyword, int line,
                                  const optionEntry *row, int apply, uint16_t source);
int optMCCallback(optionObject *object, char *value, char *keyword, int line,
                  const optionEntry *row, int apply, uint16_t source);
int optMemEffCallback(optionObject *object, char *value, char *keyword, int line,
                      const optionEntry *row, int apply, uint16_t source);
int optCADModeCallback(optionObject *object, char *value, char *keyword, int line,
                       const optionEntry *row, int apply, uint16_t source);
int optRevokeAccessCallback(optionObject *object, char *value, char *keyword, int line,
                            const optionEntry *row, int apply, uint16_t source);
int optWebPortCallback(optionObject *object, char *value, char *keyword, int line,
                       const optionEntry *row, int apply, uint16_t source);
int optUserGroupCallback(optionObject *object, char *value, char *keyword, int line,
                         const optionEntry *row, int apply, uint16_t source);
int optFlagCallback(optionObject *object, char *value, char *keyword, int line,
                    const optionEntry *row, int apply, uint16_t source);
int optVMListCallback(optionObject *object, char *value, char *keyword, int line,
                      const optionEntry *row, int apply, uint16_t source);
int optDPNodeCallback(optionObject *object, char *value, char *keyword, int line,
                      const optionEntry *row, int apply, uint16_t source);
int optNWUserCallback(optionObject *object, char *value, char *keyword, int line,
                      const optionEntry *row, int apply, uint16_t source);
int optNWWaitCallback(optionObject *object, char *value, char *keyword, int line,
                      const optionEntry *row, int apply, uint16_t source);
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
