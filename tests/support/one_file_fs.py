"""A FUSE file system of one read-only file, "a.wav", for the tests' stopped mounts
(tests/support/stopped_mount.cpp, tests/e2e/lib/stopped_mount.mjs). Nothing is cached, so every
look goes to this daemon, and a test that stops it with SIGSTOP has a mount that stopped answering.
Run by Debian's python3, which sees python3-fusepy:  python3 one_file_fs.py MOUNT_POINT"""
import errno, stat, sys, time
from fusepy import FUSE, FuseOSError, Operations
DATA = b"RIFF" + bytes(range(60))
class One(Operations):
    def getattr(self, path, fh=None):
        now = time.time()
        if path == "/":
            return dict(st_mode=stat.S_IFDIR | 0o755, st_nlink=2, st_ctime=now, st_mtime=now, st_atime=now)
        if path == "/a.wav":
            return dict(st_mode=stat.S_IFREG | 0o644, st_nlink=1, st_size=len(DATA), st_ctime=now,
                        st_mtime=now, st_atime=now)
        raise FuseOSError(errno.ENOENT)
    def readdir(self, path, fh):
        return [".", "..", "a.wav"]
    def read(self, path, size, offset, fh):
        return DATA[offset:offset + size]
FUSE(One(), sys.argv[1], foreground=True, nothreads=True, attr_timeout=0, entry_timeout=0, negative_timeout=0)
