"""Writing a result file so that a reader never sees half of it and a failed run leaves nothing."""

import os
import tempfile


def write_atomically(path, data):
    """Writes ``data`` (bytes) to ``path``: into a temporary file beside it, flushed to disk, then
    renamed over it. A symlink is written through to its target; an existing file keeps its mode;
    a file that may not be written is refused (PermissionError) rather than replaced."""
    target = os.path.realpath(path)
    directory = os.path.dirname(target) or "."
    mode = None
    if os.path.exists(target):
        if not os.access(target, os.W_OK):
            raise PermissionError(f"{path}: cannot write: Permission denied")
        mode = os.stat(target).st_mode & 0o7777
    else:
        umask = os.umask(0)
        os.umask(umask)
        mode = 0o666 & ~umask
    handle, temporary = tempfile.mkstemp(dir=directory, prefix=".brv")
    try:
        with os.fdopen(handle, "wb") as out:
            out.write(data)
            out.flush()
            os.fchmod(out.fileno(), mode)
            os.fsync(out.fileno())
        os.replace(temporary, target)
    except BaseException:
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass
        raise
    directory_handle = os.open(directory, os.O_RDONLY)
    try:
        os.fsync(directory_handle)
    finally:
        os.close(directory_handle)
