// Process-wide state of the cryptographic library wrapper.
#pragma once

void qelGlobalCleanUp();
