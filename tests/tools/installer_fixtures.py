"""Small real installers for the tools' tests: a do-nothing 64-bit program with a version
resource, built with MinGW-w64's windres and gcc, signed with the build's test keys by
osslsigncode, and copies whose certificate table holds more than the signature."""

import os
import re
import shutil
import struct
import subprocess

SOURCE_DIR = os.environ.get("TAVURON_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD_DIR = os.environ.get("TAVURON_BUILD_DIR", "")
SIGNING_KEYS = os.path.join(BUILD_DIR, "test-signing-keys")
TEST_CERTS = os.path.join(BUILD_DIR, "test-certs")
PRODUCT = "Orv TavuronENGINE"

_RC = """1 VERSIONINFO
FILEVERSION {commas}
PRODUCTVERSION {commas}
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904B0"
    BEGIN
      VALUE "ProductName", "{product}"
      VALUE "FileVersion", "{dots}"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x409, 1200
  END
END
"""


def tools_missing():
    """Why the fixtures cannot be made here, or None."""
    for tool in ("x86_64-w64-mingw32-gcc", "x86_64-w64-mingw32-windres", "osslsigncode", "openssl"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed"
    if not BUILD_DIR or not os.path.exists(os.path.join(TEST_CERTS, "codesign.pem")):
        return "needs the build's test certificates (fixture update_server)"
    return None


def program(out, product=PRODUCT, version=(1, 2, 3, 0)):
    """A program with this ProductName and file version (product None: no version resource)."""
    work = out + ".work"
    os.makedirs(work, exist_ok=True)
    source = os.path.join(work, "main.c")
    with open(source, "w") as f:
        f.write("void start(void) {}\n")
    objects = []
    if product is not None:
        rc = os.path.join(work, "version.rc")
        with open(rc, "w") as f:
            f.write(_RC.format(commas=",".join(map(str, version)), dots=".".join(map(str, version)),
                               product=product))
        objects.append(os.path.join(work, "version.o"))
        subprocess.run(["x86_64-w64-mingw32-windres", rc, "-O", "coff", "-o", objects[0]], check=True)
    subprocess.run(["x86_64-w64-mingw32-gcc", "-Os", "-s", "-nostdlib", "-e", "start", "-Wl,--subsystem,windows",
                    source, *objects, "-o", out], check=True)
    shutil.rmtree(work)
    return out


def sign(unsigned, out, cert="codesign.pem", key="pinned.key", timestamp=None):
    """Signs with the test keys; timestamp: the URL of a time stamp authority, or None for none."""
    subprocess.run(["osslsigncode", "sign", "-certs", os.path.join(TEST_CERTS, cert),
                    "-key", os.path.join(SIGNING_KEYS, key), "-h", "sha256", "-n", "Tavuron tools test",
                    *(["-ts", timestamp] if timestamp else []), "-in", unsigned, "-out", out],
                   check=True, capture_output=True)
    return out


def _security_directory_at(data):
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    return optional + (112 if magic == 0x20B else 96) + 8 * 4


def grow_certificate_table(signed, out, extra, inside_entry):
    """A copy with `extra` bytes (a multiple of 8) added to the certificate table: after
    the signature inside its entry, or as a second entry after it."""
    with open(signed, "rb") as f:
        data = bytearray(f.read())
    at = _security_directory_at(data)
    offset, size = struct.unpack_from("<II", data, at)
    assert offset + size == len(data) and len(extra) % 8 == 0
    if inside_entry:
        struct.pack_into("<I", data, offset, size + len(extra))
        data += extra
    else:
        data += struct.pack("<IHH", 8 + len(extra), 0x200, 2) + extra
        extra = bytes(8) + extra
    struct.pack_into("<II", data, at, offset, size + len(extra))
    with open(out, "wb") as f:
        f.write(data)
    return out


def pin(name):
    with open(os.path.join(SIGNING_KEYS, name + ".pin"), encoding="ascii") as f:
        return f.read().strip()


def read_name_table():
    """(verdict, name) rows of the installer name table shared with the wizard's tests."""
    path = os.path.join(SOURCE_DIR, "tests", "wizard", "installer", "installer-names.txt")
    rows = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            verdict, name = line.split("\t", 1)
            assert verdict in ("accept", "refuse", "wizard"), line
            raw = re.sub(rb"\\x([0-9A-Fa-f]{2})", lambda m: bytes([int(m.group(1), 16)]), name.encode("utf-8"))
            rows.append((verdict, raw.decode("utf-8")))
    return rows
