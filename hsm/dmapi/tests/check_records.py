#!/usr/bin/env python3
# Reads a stored migration record ("KIVObj") and a stored work record with
# the struct module and checks the values the C++ test wrote; prints "ok".
import struct
import sys

obj = open(sys.argv[1], 'rb').read()
mig = open(sys.argv[2], 'rb').read()
errors = []


def check(what, got, want):
    if got != want:
        errors.append('%s: %r, expected %r' % (what, got, want))


check('record size', len(obj), 124)
(ext, size, blocks, hi, lo, spare1, flag1, spare2, res1, res_stat, in_progress,
 res2, fid_len, fid) = struct.unpack('<28sQQIIIII8sII8sI32s', obj)
check('id', ext, bytes((0x40 + i) & 0xFF for i in range(28)))
check('fileSize', size, 0x1122334455667788)
check('blocks', blocks, 0x0102030405060708)
check('dataSize high', hi, 1)
check('dataSize low', lo, 0x10000)
check('flag byte 56', obj[56], 8)
check('spare1', spare1, 0xA1A2A3A4)
check('spare2', spare2, 0xB1B2B3B4)
check('resStat', res_stat, 2)
check('inProgress', in_progress, 1)
check('reserved', res1 + res2, bytes(16))
check('fidLen', fid_len, 32)
check('fid', fid, bytes(0xC0 + i for i in range(32)))
data_size = (hi << 32 | lo) if obj[56] == 8 else lo
check('64-bit data size', data_size, (1 << 32) + 0x10000)

check('work record size', len(mig), 3472)
fs_name = mig[0:1024].split(b'\0')[0]
check('fsName', fs_name, b'/srv/hsmvol1')
(fd,) = struct.unpack_from('<i', mig, 1024)
check('fd', fd, -1)
st_size, = struct.unpack_from('<q', mig, 1028 + 44)
check('st_size', st_size, 123456789012)
st_ino, = struct.unpack_from('<Q', mig, 1028 + 88)
check('st_ino', st_ino, 77)
check('path', mig[1128:1128 + 2048].split(b'\0')[0], b'/srv/hsmvol1/a')
comm, res_stat, in_progress = struct.unpack_from('<iii', mig, 3176)
check('resStat', res_stat, 2)
file_size, blocks, data_size, spare1, flag1 = struct.unpack_from('<QQQII', mig, 3216)
check('fileSize', file_size, 123456789012)
check('dataSize', data_size, 4096)
check('flag1', flag1, 0x208)
sid, = struct.unpack_from('<Q', mig, 3344)
check('sid', sid, 0xABCDEF)
check('prepared word', struct.unpack_from('<I', mig, 3420)[0], 1)
check('setServerName', struct.unpack_from('<i', mig, 3468)[0], 1)

if errors:
    print('\n'.join(errors))
    sys.exit(1)
print('ok')
