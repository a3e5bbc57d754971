#include "restore/rest_image.h"

// Least body until the image restore lands.
int DoImageRestore(RestorePrivObject_t *, RestoreSpec_t *)
{
    return 131;
}
