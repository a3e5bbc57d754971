// Start-up and clean-up of the runtime base, in their fixed order.
#pragma once

#include <cstdint>

#include "messages/messages.h"

class GlobalRC;

extern uint32_t isCoreInitialized;
extern GlobalRC *gRC;

// outputFuncs: nine message-output functions, or null for the defaults;
// flag: handed to the locale set-up of the message object.
int dsCoreInit(nlsOutFunc *outputFuncs, int flag);
int dsMiscInit();
void dsCoreCleanUp();
