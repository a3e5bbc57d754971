// The process-wide client option object.
#pragma once

#include "options/option_object.h"

// Set by the option manager (or the space-management start-up) once the
// option object exists; null before.
extern clientOptions *optionsP;
