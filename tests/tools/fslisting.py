"""The listing format shared by the reader test tools: one tab-separated line per found file.

A listing starts with the header line "# fs-listing 1". Each further line holds, in order:
partition index, folder flag (d/-), deleted flag (x/-), size, mtime (YYYY-MM-DDTHH:MM:SSZ or -),
SHA-256 of the data (or -, or ! when the reader that made the listing could not read the data),
id (or -) and the path from the volume root. Paths are escaped so
that a line is always one line: backslash, tab and newline become \\\\, \\t and \\n; any other
control byte, DEL and every byte that is not part of valid UTF-8 becomes \\xHH. Lines after
the header are sorted bytewise by partition, path and then the whole line. Further lines that
start with "#" are comments (fixture manifests use them for metadata byte ranges).
"""

import datetime
import hashlib

HEADER = "# fs-listing 1"
# The data field of a file whose data could not be read: it matches no other field.
UNREADABLE = "!"
FIELD_COUNT = 8
CHUNK_SIZE = 131072


class ListingError(Exception):
    pass


def escape_name(raw):
    """Escapes a name or path given as bytes; returns str."""
    text = raw.decode("utf-8", errors="surrogateescape")
    out = []
    for ch in text:
        code = ord(ch)
        if ch == "\\":
            out.append("\\\\")
        elif ch == "\t":
            out.append("\\t")
        elif ch == "\n":
            out.append("\\n")
        elif 0xDC80 <= code <= 0xDCFF:
            # A byte that did not decode as UTF-8, kept by surrogateescape.
            out.append("\\x%02x" % (code - 0xDC00))
        elif code < 0x20 or code == 0x7F:
            out.append("\\x%02x" % code)
        else:
            out.append(ch)
    return "".join(out)


def unescape_name(text):
    """The bytes an escaped name stands for."""
    out = bytearray()
    i = 0
    while i < len(text):
        ch = text[i]
        if ch != "\\":
            out += ch.encode("utf-8", errors="surrogateescape")
            i += 1
            continue
        nxt = text[i + 1 : i + 2]
        if nxt == "\\":
            out += b"\\"
            i += 2
        elif nxt == "t":
            out += b"\t"
            i += 2
        elif nxt == "n":
            out += b"\n"
            i += 2
        elif nxt == "x" and len(text) >= i + 4:
            out.append(int(text[i + 2 : i + 4], 16))
            i += 4
        else:
            raise ListingError("bad escape in %r" % text)
    return bytes(out)


def format_time(seconds):
    """Epoch seconds as the listing shows them; 0 (no time) is "-"."""
    if seconds == 0:
        return "-"
    stamp = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc) + datetime.timedelta(seconds=seconds)
    return stamp.strftime("%Y-%m-%dT%H:%M:%SZ")


def parse_time(text):
    """The epoch seconds of a listing time, or None for "-"."""
    if text == "-":
        return None
    stamp = datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=datetime.timezone.utc)
    return int((stamp - datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)).total_seconds())


def format_line(partition, folder, deleted, size, mtime, data, ident, path):
    """One listing line; path is already escaped, mtime is epoch seconds."""
    return "\t".join(
        [
            str(partition),
            "d" if folder else "-",
            "x" if deleted else "-",
            str(size),
            format_time(mtime),
            data if data else "-",
            str(ident) if ident not in (None, "") else "-",
            path,
        ]
    )


def sort_key(line):
    fields = line.split("\t")
    return (int(fields[0]), fields[7].encode("utf-8", errors="surrogateescape"),
            line.encode("utf-8", errors="surrogateescape"))


def sorted_lines(lines):
    return sorted(lines, key=sort_key)


def write_listing(stream, lines, comments=()):
    """Writes the header, comment lines and the sorted entry lines to a binary stream."""
    out = [HEADER] + list(comments) + sorted_lines(lines)
    stream.write(("\n".join(out) + "\n").encode("utf-8", errors="surrogateescape"))


def read_listing(path):
    """The entry lines of a listing file (header checked, comments skipped)."""
    with open(path, "rb") as handle:
        raw = handle.read()
    text = raw.decode("utf-8", errors="surrogateescape")
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    if not lines or lines[0] != HEADER:
        raise ListingError("%s: not a listing (first line is not %r)" % (path, HEADER))
    entries = []
    for number, line in enumerate(lines[1:], start=2):
        if line.startswith("#"):
            continue
        fields = line.split("\t")
        if len(fields) != FIELD_COUNT:
            raise ListingError("%s:%d: %d fields, expected %d" % (path, number, len(fields), FIELD_COUNT))
        if not fields[0].isdigit() or fields[1] not in ("d", "-") or fields[2] not in ("x", "-"):
            raise ListingError("%s:%d: bad partition or flags" % (path, number))
        if not fields[3].isdigit():
            raise ListingError("%s:%d: bad size %r" % (path, number, fields[3]))
        try:
            parse_time(fields[4])
        except ValueError:
            raise ListingError("%s:%d: bad time %r" % (path, number, fields[4]))
        entries.append(line)
    return entries


def sha256_of_stream(stream):
    digest = hashlib.sha256()
    while True:
        piece = stream.read(CHUNK_SIZE)
        if not piece:
            break
        digest.update(piece)
    return digest.hexdigest()
