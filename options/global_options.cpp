/*
 * Holds the single definition behind the header's extern declaration, initially null.
 */
#include "options/global_options.h"

clientOptions *optionsP = nullptr;
