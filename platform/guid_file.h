// The machine's identifier, kept in the GUID file shared by every program of
// the product family on the machine, and the family's installation and
// message-catalogue paths.
//
// GUID file, 70 bytes: the 54-byte header line GUID_FILE_HEADER (53
// characters and a newline), then the 16 identifier bytes.  The identifier is
// a time-based UUID in its standard binary layout (time-low, time-mid and
// time-high-and-version most significant byte first, clock sequence high and
// low, six node bytes); 16 zero bytes count as no identifier.
#pragma once

constexpr const char *GUID_FILE_PATH = "/etc/QOVGUID";
constexpr const char *GUID_FILE_HEADER = "This is the Velmar GUID file do not change or delete.\n";
constexpr unsigned GUID_HEADER_LEN = 54;
constexpr unsigned GUID_LEN = 16;
constexpr unsigned GUID_FILE_LEN = GUID_HEADER_LEN + GUID_LEN;

// Missing, unreadable, wrong header, too short, or an all-zero identifier.
constexpr int GUID_RC_NOT_FOUND = 231628950; // 0x0DCE6096
// The file cannot be written (no directory, no permission, a failed write).
constexpr int GUID_RC_NOT_WRITTEN = 231628951; // 0x0DCE6097

// The machine's identifier: read from the file; when it is missing or
// damaged, a new one is generated, written and read back.  0, or a status
// code with out set to zero bytes.
int psGetGuid(unsigned char out[GUID_LEN]);
// Reads the file: 0 or GUID_RC_NOT_FOUND.
int psReadGuid(unsigned char out[GUID_LEN]);
// Replaces the file with the header line and the 16 bytes: written to a
// temporary beside it (mode 0644) and renamed over it, so a reader sees the
// old or the new file whole.  0 or GUID_RC_NOT_WRITTEN.
int psWriteGuid(const void *identifier);
// Clears out and stores a new time-based UUID in it; 0.
int psGenerateGuid(unsigned char out[GUID_LEN]);

// The same operations under the family's interface names.
int qov_guid_init();
int qov_guid_terminate();
int qov_guid_generate(unsigned char out[GUID_LEN]);
int qov_guid_read(unsigned char out[GUID_LEN]);
int qov_guid_write(const void *identifier);

// Writes "/opt/velmar/guid/" into out; 0.
int psGetInstallPath(char *out);

// Puts LANG (the message locale of the environment, en_US when none or "C")
// and NLSPATH ("/opt/velmar/guid/%L/%N.cat", followed by ":" and the old
// value when there was one) into the environment.  0, or -1 when memory is
// short.
int psSetNlsPath();

// For tests only: use path instead of GUID_FILE_PATH (null restores it).
// Its directory takes the place of "/etc/".
void psGuidSetFilePathForTesting(const char *path);
