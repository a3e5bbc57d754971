// The metadata rows of the block stream: the extended-attribute stream
// (block type 39) and the structured-ACL stream (block type 35), the
// attribute fillers that measure them, and the plain ACL stream that no row
// uses (it has no content on this platform).
#pragma once

#include <cstdint>

struct fileSpec_t;
struct Attrib;
struct FileHandle;

int XattrOpen(fileSpec_t *spec, Attrib *attrib, uint16_t mode, uint64_t *size, void **handle,
              FileHandle *file);
int XattrRead(void *handle, void *buffer, unsigned length, unsigned *moved);
int XattrWrite(void *handle, void *data, unsigned length, unsigned *moved);
int XattrClose(void *handle);

int StructACLOpen(fileSpec_t *spec, Attrib *attrib, uint16_t mode, uint64_t *size, void **handle,
                  FileHandle *file);
int StructACLRead(void *handle, void *buffer, unsigned length, unsigned *moved);
int StructACLWrite(void *handle, void *data, unsigned length, unsigned *moved);
int StructACLClose(void *handle);

int ACLOpen(fileSpec_t *spec, Attrib *attrib, uint16_t mode, uint64_t *size, void **handle,
            FileHandle *file);
int ACLRead(void *handle, void *buffer, unsigned length, unsigned *moved);
int ACLWrite(void *handle, void *data, unsigned length, unsigned *moved);
int ACLClose(void *handle);

// The extended-attribute size and checksum of the object into the record
// (0 with SKIPACL on).
int fioXattrGetAttrib(fileSpec_t *spec, Attrib *attrib);
// The structured-ACL size and checksum (low 32 bits) into the record; 0 for
// objects other than files and directories and with SKIPACL on.
int StructACLGetAttrib(fileSpec_t *spec, Attrib *attrib);
// The plain ACL reader: size and checksum 0.
int fioGetACL_Attrib(fileSpec_t *spec, Attrib *attrib);
