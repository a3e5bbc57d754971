#include "transforms/subfile_cache_object.h"

int ccGetCacheField(dcObject *obj, int field, void *value) {
    if (obj == nullptr || obj->state == nullptr || value == nullptr)
        return 109;
    switch (field) {
    case CC_FIELD_DIFF_WINDOW:
        *static_cast<uint32_t *>(value) = obj->state->diffWindow;
        return 0;
    case CC_FIELD_DIFF_MODULUS:
        *static_cast<uint32_t *>(value) = obj->state->diffModulus;
        return 0;
    default:
        return 109;
    }
}

uint32_t ccGetMappingSize(dcObject *, uint32_t blockSize, uint64_t fileSize) {
    if (fileSize <= CC_MAPPING_MAX)
        return static_cast<uint32_t>(fileSize);
    if (blockSize == 0 || CC_MAPPING_MAX % blockSize == 0)
        return CC_MAPPING_MAX;
    if (blockSize > CC_MAPPING_MAX)
        return blockSize;
    return CC_MAPPING_MAX / blockSize * blockSize;
}
