// Restore of one volume image through the image object, and bringing the
// restored volume to the requested point in time afterwards.
#pragma once

#include "restore/restore_obj.h"
#include "restore/restore_spec.h"

// 0 or a return code; 124 from the image operations is returned as 266.
int DoImageRestore(RestorePrivObject_t *restObj, RestoreSpec_t *spec);
