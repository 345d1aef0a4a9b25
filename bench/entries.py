"""The deflate payload of the archives the tools make: one entry each.

The payload is measured by inflating the entry's stream, from where its local
header ends to where the stream itself ends, so it holds whatever the writer
put in its headers: pigz 2.6 running zopfli on one thread (-11 -p 1) writes 0
as the compressed size in its data descriptor and central directory. The
central directory's figure is read too, so that a row can say where it
differs. Inflating also proves that each archive gives back as many bytes as
its input had.
"""
import struct
import zipfile
import zlib

_READ = 1 << 20
_MOST_OUT = 4 << 20  # inflated bytes per step: a 4 GiB entry never sits in memory


class Entry:
    def __init__(self, stream=None, directory=None, inflated=None):
        self.stream = stream        # bytes of the deflate stream (stored: of the data)
        self.directory = directory  # the compressed size the central directory gives
        self.inflated = inflated    # bytes it gives back


def _inflate(f):
    """Inflates the raw deflate stream at f's position: (its bytes, the bytes it gives),
    or None when it is damaged or does not end."""
    d = zlib.decompressobj(-15)
    read = out = 0
    try:
        while not d.eof:
            data = f.read(_READ)
            if not data:
                return None
            read += len(data)
            while data and not d.eof:
                out += len(d.decompress(data, _MOST_OUT))
                data = d.unconsumed_tail
    except zlib.error:
        return None
    return read - len(d.unused_data), out


def _directory_size(path):
    try:
        with zipfile.ZipFile(path) as z:
            return sum(i.compress_size for i in z.infolist())
    except (zipfile.BadZipFile, OSError, ValueError):
        return None


def zip_entry(path):
    """The one entry of a ZIP archive: its stream, directory and inflated sizes."""
    directory = _directory_size(path)
    with open(path, "rb") as f:
        head = f.read(30)
        if len(head) < 30 or head[:4] != b"PK\3\4":
            return Entry(directory=directory)
        method, = struct.unpack_from("<H", head, 8)
        name_len, extra_len = struct.unpack_from("<HH", head, 26)
        if method == 0:  # stored: only the headers say how long it is
            return Entry(directory, directory, directory)
        if method != 8:
            return Entry(directory=directory)
        f.seek(30 + name_len + extra_len)
        found = _inflate(f)
    return Entry(found[0], directory, found[1]) if found else Entry(directory=directory)


def directory_entry(path):
    """The entry as the central directory gives it, uninflated: for the 4 GiB
    archive, which unzip and 7zz test on their own."""
    try:
        with zipfile.ZipFile(path) as z:
            infos = z.infolist()
    except (zipfile.BadZipFile, OSError, ValueError):
        return Entry()
    compressed = sum(i.compress_size for i in infos)
    return Entry(compressed, compressed, sum(i.file_size for i in infos))


def raw_entry(path, skip=0):
    """A raw deflate stream after `skip` bytes of a file (the compression floor's output)."""
    with open(path, "rb") as f:
        f.seek(skip)
        found = _inflate(f)
    return Entry(found[0], None, found[1]) if found else Entry()


def stored_entry(path, size):
    """A file that holds its input as it is (the bare safe steps' output)."""
    return Entry(size, None, size)
