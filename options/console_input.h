// Console input and prompts.
#pragma once

// Cooperative yield that long loops call; nothing to do on this platform.
void SwitchProcess(short);
