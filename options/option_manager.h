// The option manager's entries that the thread manager needs.
#pragma once

// The clean-up of a thread's own option object, kept under the thread
// manager's key index 1; a null pointer is ignored.
void optmgrCleanUpOpt(void *options);
