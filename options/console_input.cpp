#include "options/console_input.h"

void SwitchProcess(short) {}
