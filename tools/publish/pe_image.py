"""What a pinned wizard reads from the installer's PE image besides the signature itself:
the certificate table's layout and the version resource.

Only the parts needed are read, through one open file, so a large installer is not held
in memory.
"""

import struct

DIR_RESOURCE = 2
DIR_SECURITY = 4
RT_VERSION = 16
FIXED_FILE_INFO_SIGNATURE = 0xFEEF04BD


class NotAnImage(Exception):
    """The file is not a PE image; the text says why."""


class SignatureMismatch(Exception):
    """The certificate table holds more than the one signature; the text says what."""


class _Image:
    def __init__(self, f):
        self.f = f
        f.seek(0, 2)
        self.size = f.tell()
        if self.read(0, 2) != b"MZ":
            raise NotAnImage("it is not a Windows program (no MZ header)")
        (pe_at,) = struct.unpack("<I", self.read(0x3C, 4))
        if self.read(pe_at, 4) != b"PE\0\0":
            raise NotAnImage("it is not a Windows program (no PE header)")
        sections, optional_size = struct.unpack("<2xH12xH2x", self.read(pe_at + 4, 20))
        optional = pe_at + 24
        (magic,) = struct.unpack("<H", self.read(optional, 2))
        if magic == 0x10B:
            count_at = 92
        elif magic == 0x20B:
            count_at = 108
        else:
            raise NotAnImage(f"its optional header has the unknown kind 0x{magic:x}")
        (count,) = struct.unpack("<I", self.read(optional + count_at, 4))
        self.directories = []
        for index in range(min(count, 16)):
            at = optional + count_at + 4 + 8 * index
            if at + 8 > optional + optional_size:
                break
            self.directories.append(struct.unpack("<II", self.read(at, 8)))
        self.sections = []
        table = optional + optional_size
        for index in range(sections):
            virtual_size, address, raw_size, raw_at = struct.unpack("<IIII", self.read(table + 40 * index + 8, 16))
            self.sections.append((address, max(virtual_size, raw_size), raw_at, raw_size))

    def read(self, at, count):
        if at < 0 or at + count > self.size:
            raise NotAnImage("it ends inside its own headers")
        self.f.seek(at)
        data = self.f.read(count)
        if len(data) != count:
            raise NotAnImage("it ends inside its own headers")
        return data

    def directory(self, index):
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def file_offset(self, rva, count):
        for address, span, raw_at, raw_size in self.sections:
            if address <= rva and rva + count <= address + span:
                if rva - address + count > raw_size:
                    break
                return raw_at + rva - address
        raise NotAnImage("its resources point outside the file")


def _der_length(data):
    """Length of the DER element at the start of data (header included), or None."""
    if len(data) < 2 or data[0] != 0x30:
        return None
    length = data[1]
    header = 2
    if length & 0x80:
        count = length & 0x7F
        if count == 0 or count > 4 or len(data) < 2 + count:
            return None
        length = int.from_bytes(data[2:2 + count], "big")
        header += count
    return header + length


def signature_entry(f):
    """DER signature of an open PE file whose certificate table is exactly one entry
    ending at the end of the file, holding that DER and nothing after it (up to the
    8-byte alignment). None when the file has no certificate table; SignatureMismatch
    when the table holds anything more; NotAnImage when the file is no PE image."""
    image = _Image(f)
    at, size = image.directory(DIR_SECURITY)
    if at == 0 and size == 0:
        return None
    if at + size != image.size:
        where = "after it" if at + size < image.size else "past the end of the file"
        raise SignatureMismatch(f"its certificate table ends at byte {at + size} and the file at byte "
                                f"{image.size}: there are bytes {where}")
    if size < 8:
        raise SignatureMismatch("its certificate table is too short for one entry")
    (declared,) = struct.unpack("<I", image.read(at, 4))
    if declared != size:
        raise SignatureMismatch(f"its certificate table is {size} bytes but its entry declares {declared}: "
                                "there is more in the table than one signature")
    content = image.read(at + 8, size - 8)
    der = _der_length(content)
    if der is None or der > len(content):
        raise SignatureMismatch("its certificate table's entry does not hold a signature")
    if (8 + der + 7) // 8 * 8 != declared:
        raise SignatureMismatch(f"its signature is {der} bytes but its entry holds {declared - 8}: "
                                "bytes were added after the signature")
    return content[:der]


def _resource_entries(image, base, at):
    """(id or None for a named entry, offset field) of one resource directory."""
    named, ids = struct.unpack("<HH", image.read(base + at + 12, 4))
    entries = []
    for index in range(min(named + ids, 4096)):
        name, offset = struct.unpack("<II", image.read(base + at + 16 + 8 * index, 8))
        entries.append((None if name & 0x80000000 else name, offset))
    return entries


def _version_resource(image):
    rva, size = image.directory(DIR_RESOURCE)
    if rva == 0 or size == 0:
        return None
    base = image.file_offset(rva, 16)
    types = [e for e in _resource_entries(image, base, 0) if e[0] == RT_VERSION]
    if not types or not types[0][1] & 0x80000000:
        return None
    names = _resource_entries(image, base, types[0][1] & 0x7FFFFFFF)
    names.sort(key=lambda e: (e[0] != 1, e[0] is None))  # VS_VERSION_INFO (1) first
    if not names or not names[0][1] & 0x80000000:
        return None
    languages = _resource_entries(image, base, names[0][1] & 0x7FFFFFFF)
    if not languages or languages[0][1] & 0x80000000:
        return None
    data_rva, data_size = struct.unpack("<II", image.read(base + languages[0][1], 8))
    return image.read(image.file_offset(data_rva, data_size), data_size)


def _align4(at):
    return (at + 3) & ~3


def _block(data, at, end):
    """(key, value bytes, [children (start, end)], block end) of a version block."""
    if at + 6 > end:
        raise NotAnImage("its version resource is cut short")
    length, value_length, kind = struct.unpack("<HHH", data[at:at + 6])
    stop = at + length
    if length < 6 or stop > end:
        raise NotAnImage("its version resource is malformed")
    key_end = at + 6
    while key_end + 2 <= stop and data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[at + 6:key_end].decode("utf-16-le", "replace")
    value_at = _align4(key_end + 2)
    value_size = value_length * 2 if kind == 1 else value_length
    value = data[value_at:min(value_at + value_size, stop)]
    children = []
    child = _align4(value_at + value_size)
    while child + 6 <= stop:
        (child_length,) = struct.unpack("<H", data[child:child + 2])
        if child_length == 0:
            break
        children.append((child, min(child + child_length, stop)))
        child = _align4(child + child_length)
    return key, value, children, stop


def version_info(f):
    """(ProductName or None, binary file version (a, b, c, d) or None) of an open PE file.

    The strings are taken from the string table of the first translation the resource
    lists, else from its first string table, as Windows' version API is usually asked."""
    image = _Image(f)
    data = _version_resource(image)
    if data is None:
        return None, None
    key, value, children, _ = _block(data, 0, len(data))
    if key != "VS_VERSION_INFO":
        raise NotAnImage("its version resource is malformed")
    version = None
    if len(value) >= 16:
        signature, _, high, low = struct.unpack("<IIII", value[:16])
        if signature == FIXED_FILE_INFO_SIGNATURE:
            version = (high >> 16, high & 0xFFFF, low >> 16, low & 0xFFFF)
    tables = {}
    order = []
    translations = []
    for start, end in children:
        child_key, child_value, grandchildren, _ = _block(data, start, end)
        if child_key == "StringFileInfo":
            for table_start, table_end in grandchildren:
                table_key, _, strings, _ = _block(data, table_start, table_end)
                values = {}
                for string_start, string_end in strings:
                    name, text, _, _ = _block(data, string_start, string_end)
                    values[name] = text.decode("utf-16-le", "replace").split("\0")[0]
                tables[table_key.lower()] = values
                order.append(table_key.lower())
        elif child_key == "VarFileInfo":
            for var_start, var_end in grandchildren:
                var_key, var_value, _, _ = _block(data, var_start, var_end)
                if var_key == "Translation":
                    translations += [struct.unpack("<HH", var_value[i:i + 4])
                                     for i in range(0, len(var_value) - 3, 4)]
    chosen = None
    for language, codepage in translations:
        chosen = tables.get(f"{language:04x}{codepage:04x}")
        if chosen is not None:
            break
    if chosen is None and order:
        chosen = tables[order[0]]
    return (chosen or {}).get("ProductName"), version


def parse_version(text):
    """(a, b, c, d) of "a.b.c.d", each 0 to 65535; ValueError otherwise."""
    parts = text.split(".")
    if len(parts) != 4 or not all(p.isdigit() and p.isascii() and int(p) <= 65535 for p in parts):
        raise ValueError(f"{text!r} is not a version a.b.c.d of four numbers from 0 to 65535")
    return tuple(int(p) for p in parts)


def format_version(version):
    return ".".join(str(n) for n in version)


def version_problem(f, product_name=None, min_version=None):
    """Why an open installer does not carry the product name or is older than min_version
    (a tuple), or None. The text names what was found and what was expected."""
    if product_name is None and min_version is None:
        return None
    found_name, found_version = version_info(f)
    if product_name is not None and found_name != product_name:
        found = "no ProductName" if found_name is None else f"ProductName {found_name!r}"
        return f"its version resource has {found}, not {product_name!r}"
    if min_version is not None:
        if found_version is None:
            return f"it has no binary file version; at least {format_version(min_version)} is required"
        if found_version < min_version:
            return (f"its file version {format_version(found_version)} is lower than the minimum "
                    f"{format_version(min_version)}")
    return None
