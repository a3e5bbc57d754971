// The agent's release version, answered by GetAgentInfo.
#pragma once

#define BRIVANE_RELEASE_VERSION "6.1.0.0"
