// The object list of one object-enumeration entry in the backup tests:
// names (a pattern or a file) in directories, freed with the list.
#pragma once

#include <string>

#include "fileio/obj_enum.h"
#include "foundation/guarded_memory.h"
#include "foundation/linked_list.h"
#include "foundation/strings.h"

struct ObjectNames {
    objEnum_t *obj;
    ObjectNames() {
        obj = static_cast<objEnum_t *>(VUD_CALLOC(1, sizeof(objEnum_t)));
        obj->fileList = new_LinkedList(objEnumFileDestructor, 0);
    }
    ~ObjectNames() { objEnumDeleteEnumEntry(obj); }
    ObjectNames(const ObjectNames &) = delete;
    ObjectNames &operator=(const ObjectNames &) = delete;
    ObjectNames &add(const std::string &dir, const std::string &name) {
        auto *e = static_cast<objEnumFile_t *>(VUD_CALLOC(1, sizeof(objEnumFile_t)));
        e->path = StrDup(dir.c_str());
        e->fileName = StrDup(name.c_str());
        e->altLocation = StrDup("");
        e->extra = StrDup("");
        llInsertAtBottom(obj->fileList, e);
        return *this;
    }
};
