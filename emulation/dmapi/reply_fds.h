// The descriptors a reply of the broker carries, received soundly: a
// reply brings at most 1 + kReplyFdsMax of them in one SCM_RIGHTS message,
// and a request of several files says in its reply's body which file each
// belongs to.  A peer that is broken or hostile (descriptors cut by the
// kernel, more or fewer than the body counts, one claimed twice) gets none
// of them kept: every descriptor received is closed on every error path.
#ifndef EMULATION_DMAPI_REPLY_FDS_H
#define EMULATION_DMAPI_REPLY_FDS_H

#include <cstddef>
#include <sys/types.h>
#include <vector>

#include "emulation/dmapi/wire.h"

namespace dmemu {

// Receives one message from sock into buf (len bytes) with the descriptors
// it carries (close-on-exec) in fds, in the order sent.  Returns the
// message's length as recvmsg does (MSG_TRUNC: a longer message gives its
// whole length), or -1 with errno.  When the kernel cut the descriptors
// (more than this side takes: MSG_CTRUNC) every one received is closed and
// the receive fails with EPROTO; a message that fails to arrive holds none.
// *bare says whether the message had no control data at all (a call
// page's bell).
ssize_t receiveWithFds(int sock, void *buf, size_t len, std::vector<int> &fds, bool *bare);

// Closes every descriptor of fds (-1 entries skipped) and clears it.
void closeAll(std::vector<int> &fds);

// The trailer of a reply of files files that hands over descriptors: the
// count k and, for each descriptor in the order received, the index of its
// file, strictly ascending.  perFile gets files entries, each the file's
// descriptor (now the caller's) or -1.  False (every descriptor of fds
// closed, perFile all -1) when the trailer is cut or long, k is not the
// number received, an index is out of range or repeated, or wanted (when
// given, files entries) says the file asked for none.  fds is emptied
// either way.
bool claimFilesFds(Reader &trailer, size_t files, std::vector<int> &fds,
                   std::vector<int> &perFile, const std::vector<bool> *wanted = nullptr);

} // namespace dmemu

#endif
