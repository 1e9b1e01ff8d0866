#!/usr/bin/env python3
"""Checks a live update server the way the wizard uses it.

  check_update_root.py BASE_URL [--ca-file PEM] [--timeout SECONDS] [--strict]
                       [--expect-manifest FILE|SHA256]
                       [--signer-pin PIN ... [--signer-ca-file PEM] [--tsa-ca-file PEM]
                                        [--allow-no-timestamp]]
                       [--product-name NAME] [--min-version A.B.C.D]

BASE_URL is the address the wizard was built with (UPDATE_SERVER_BASE_URL). Fetches
BASE_URL/upload/sw_updates_v1.xml and then the installer its first x64 entry names, both
over HTTPS with the server's certificate and host name verified, each answered with
status 200 and no redirect, and confirms the installer's SHA-256 against the entry.
With --expect-manifest the served manifest must be that file (or have that SHA-256): the
one just published, not an old one from a cache. With --signer-pin (the wizard's
INSTALLER_SIGNER_PINS, one option per pin) it also checks the served installer's
Authenticode signature, that its signer's key is pinned and its time stamp (required unless
--allow-no-timestamp); with --product-name and
--min-version its version resource. Prints one line per step ("ok:", "warning:" or
"FAIL:"); --strict turns warnings into failures.

Runs on Linux and Windows with Python 3.9 or later (the signer check needs osslsigncode
and openssl on the PATH).
"""

import argparse
import hashlib
import http.client
import os
import re
import shutil
import ssl
import sys
import tempfile
import urllib.parse
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "publish"))
import pe_image  # noqa: E402
from publish import (ARCH_X64, MANIFEST_NAME, UPLOAD_FOLDER, add_timestamp_options, wizard_rejection,  # noqa: E402
                     wizard_settings)
from signer import SignerRefused, check_signer  # noqa: E402

CHUNK = 1024 * 1024
MAX_MANIFEST_BYTES = 1024 * 1024
_HEX64 = re.compile(r"[0-9A-Fa-f]{64}")
EXIT_CODES = ("exit codes: 0 every step passed; 1 a step failed or a file cannot be read (the FAIL: line says why); "
              "2 wrong command line (unknown option, missing or malformed value)")


class CheckFailed(Exception):
    pass


def normalized_base(url):
    """The base address as the build uses it (trailing "/" dropped), or CheckFailed."""
    parts = urllib.parse.urlsplit(url)
    if parts.scheme.lower() != "https" or not parts.hostname:
        raise CheckFailed(f"{url!r} is not an https address; the wizard talks HTTPS only")
    if parts.query or parts.fragment:
        raise CheckFailed(f"{url!r} has a query or fragment; the base address is a folder")
    return url.rstrip("/")


def _describe_status(response, url):
    status = response.status
    if 300 <= status < 400:
        where = response.getheader("Location")
        target = f" to {where}" if where else ""
        return (f"{url} answers with a redirect (status {status}){target}; the wizard does not "
                "follow redirects: serve the file at this address")
    if status == 404 and url.endswith("/" + MANIFEST_NAME):
        return (f"{url} was not found (status 404): is the base address the one the wizard was built with, "
                f"path included (the manifest must be at BASE_URL/{UPLOAD_FOLDER}/{MANIFEST_NAME}), does the "
                f"server serve ROOT/{UPLOAD_FOLDER}/ there, and was the manifest uploaded?")
    if status == 404:
        return (f"{url} was not found (status 404), although the manifest names it: is the installer in "
                f"ROOT/{UPLOAD_FOLDER}/? Upload the installer first and the manifest last")
    return f"{url} answers with status {status}, not 200; the wizard would save that answer as the file"


def fetch(url, context, timeout, sink):
    """GETs url as the wizard does; sink(block) gets the body. Returns the response headers."""
    parts = urllib.parse.urlsplit(url)
    conn = http.client.HTTPSConnection(parts.hostname, parts.port or 443, timeout=timeout, context=context)
    target = parts.path or "/"
    try:
        conn.request("GET", target, headers={"Accept": "*/*"})
        response = conn.getresponse()
        if response.status != 200:
            raise CheckFailed(_describe_status(response, url))
        length = response.getheader("Content-Length")
        received = 0
        while True:
            block = response.read(CHUNK)
            if not block:
                break
            received += len(block)
            sink(block)
        if length is not None and length.isdigit() and int(length) != received:
            raise CheckFailed(f"{url} ended after {received} of {length} bytes")
        return response
    except ssl.SSLCertVerificationError as e:
        raise CheckFailed(f"the certificate of {parts.hostname} is not trusted ({e.verify_message}); "
                          "the wizard refuses it too unless its root is in the PCs' trusted roots. For a "
                          "server certificate from your own CA give its root here with --ca-file PEM "
                          "(or SSL_CERT_FILE=PEM), and put that root into every PC's trusted roots") from e
    except ssl.SSLError as e:
        raise CheckFailed(f"TLS with {parts.netloc} failed: {e}") from e
    except http.client.IncompleteRead as e:
        raise CheckFailed(f"{url} ended early: {e}") from e
    except (OSError, http.client.HTTPException, ValueError) as e:
        # ValueError: a Path with characters that cannot stand in an address.
        raise CheckFailed(f"cannot fetch {url}: {e}") from e
    finally:
        conn.close()


def select_entry(data):
    """(Path, SHA256CheckSum) the wizard takes from manifest bytes, or CheckFailed."""
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    try:
        root = ET.fromstring(data)
    except ET.ParseError as e:
        raise CheckFailed(f"the manifest is not well-formed XML ({e}); the wizard finds no usable entry")
    if root.tag != "SwUpdates":
        raise CheckFailed(f"the manifest's root is <{root.tag}>, not <SwUpdates>")
    children = list(root)
    first = next((i for i, c in enumerate(children) if c.tag == "SwUpdate"), None)
    if first is None:
        raise CheckFailed("the manifest has no <SwUpdate> entry")
    # From the first SwUpdate on, the wizard walks plain siblings and stops at the first
    # one without Arch or at text between them.
    for position, node in enumerate(children[first:], start=1):
        if position > 1 and (children[first + position - 2].tail or "").strip():
            raise CheckFailed(f"text stands before element {position} of the walk; the wizard stops there")
        arch = node.get("Arch")
        if arch is None:
            raise CheckFailed(f"element {position} of the walk (<{node.tag}>) has no Arch; the wizard stops there")
        if arch != ARCH_X64:
            continue
        path = node.get("Path")
        checksum = node.get("SHA256CheckSum")
        if path is None or checksum is None:
            raise CheckFailed("the first x64 entry lacks Path or SHA256CheckSum")
        reason = wizard_rejection(path)
        if reason:
            raise CheckFailed(f"the first x64 entry's Path {path!r} is refused by the wizard: {reason}")
        if not _HEX64.fullmatch(checksum):
            raise CheckFailed(f"the first x64 entry's SHA256CheckSum {checksum!r} is not 64 hexadecimal digits")
        return path, checksum
    raise CheckFailed("the manifest has no entry with Arch=\"x64\"")


class Warnings:
    """Prints warnings, or fails on the first one under --strict."""

    def __init__(self, out, strict):
        self.out = out
        self.strict = strict

    def __call__(self, text):
        if self.strict:
            raise CheckFailed(text + " (--strict)")
        print(f"warning: {text}", file=self.out)


def expected_manifest_digest(value):
    """SHA-256 (lowercase hex) of --expect-manifest: a file's bytes, or the digest itself."""
    if _HEX64.fullmatch(value) and not os.path.exists(value):
        return value.lower()
    try:
        with open(value, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()
    except OSError as e:
        raise CheckFailed(f"--expect-manifest {value}: cannot read it ({e.strerror or e}); give the manifest "
                          "just published or its SHA-256") from e


def check(base_url, context, timeout, out, signer_pins=None, signer_ca_file=None, strict=False,
          expect_manifest=None, product_name=None, min_version=None, tsa_ca_file=None, require_timestamp=True):
    warn = Warnings(out, strict)
    base = normalized_base(base_url)
    manifest_url = f"{base}/{UPLOAD_FOLDER}/{MANIFEST_NAME}"
    manifest = bytearray()

    def keep(block):
        manifest.extend(block)
        if len(manifest) > MAX_MANIFEST_BYTES:
            raise CheckFailed(f"{manifest_url} is larger than {MAX_MANIFEST_BYTES} bytes; is it the manifest?")

    response = fetch(manifest_url, context, timeout, keep)
    print(f"ok: manifest {manifest_url}: status 200, {len(manifest)} bytes", file=out)
    cache = response.getheader("Cache-Control") or ""
    if not re.search(r"no-cache|no-store|max-age=0\b", cache):
        warn(f"the manifest is served without Cache-Control: no-cache (got {cache!r}); "
             "a cache may keep serving an old manifest after a publish")
    if expect_manifest is not None:
        served = hashlib.sha256(bytes(manifest)).hexdigest()
        if served != expect_manifest:
            raise CheckFailed(f"the served manifest is not the one expected: its SHA-256 is {served}, expected "
                              f"{expect_manifest}. Is the upload finished, or does a cache serve an old one?")
        print("ok: the served manifest is the one expected", file=out)

    path, checksum = select_entry(bytes(manifest))
    print(f"ok: first x64 entry: Path {path!r}, SHA256CheckSum {checksum}", file=out)

    # The wizard puts Path into the address as it is.
    installer_url = f"{base}/{UPLOAD_FOLDER}/{path}"
    digest = hashlib.sha256()
    size = [0]
    inspect = bool(signer_pins) or product_name is not None or min_version is not None
    # The signer and version are read from the bytes that were hashed, in a file of our own
    # that is closed before other programs open it by name (Windows allows nothing else).
    work = tempfile.mkdtemp(prefix="tavuron-check-")
    try:
        copy_path = os.path.join(work, "installer.exe")
        with open(copy_path, "wb") as copy:
            def hash_block(block):
                digest.update(block)
                size[0] += len(block)
                if inspect:
                    copy.write(block)

            fetch(installer_url, context, timeout, hash_block)
        actual = digest.hexdigest()
        if actual != checksum.lower():
            raise CheckFailed(f"digest mismatch: {installer_url} ({size[0]} bytes) has SHA-256 {actual}, "
                              f"the manifest says {checksum}; the wizard would not start it")
        print(f"ok: installer {installer_url}: status 200, {size[0]} bytes, SHA-256 matches", file=out)
        if signer_pins:
            try:
                subject, pin, stamped = check_signer(copy_path, signer_pins, signer_ca_file, tsa_ca_file,
                                                     require_timestamp)
            except SignerRefused as e:
                raise CheckFailed(f"installer {installer_url} is refused: {e}; a wizard built with these pins "
                                  "would not start it") from e
            print(f"ok: installer signed by {subject}, key {pin}: pinned", file=out)
            if stamped:
                print(f"ok: installer time-stamped {stamped}, by an authority that chains to the given roots", file=out)
            else:
                # Asked for by name, so not a failure under --strict.
                print("warning: the installer has no time stamp (--allow-no-timestamp): its signature ends when "
                      "the signing certificate expires", file=out)
        if product_name is not None or min_version is not None:
            try:
                with open(copy_path, "rb") as f:
                    problem = pe_image.version_problem(f, product_name, min_version)
                    f.seek(0)
                    name, version = pe_image.version_info(f)
            except pe_image.NotAnImage as e:
                raise CheckFailed(f"installer {installer_url} is refused: {e}") from e
            if problem:
                raise CheckFailed(f"installer {installer_url} is refused: {problem}; a wizard built with this "
                                  "INSTALLER_PRODUCT_NAME and INSTALLER_MIN_VERSION would not start it")
            print(f"ok: installer is {name!r}, file version {pe_image.format_version(version)}"
                  if version else f"ok: installer is {name!r}", file=out)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="check_update_root.py", description="Check a live update server as the wizard uses it.",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog=EXIT_CODES + """

examples:
  python3 tools/update-server/check_update_root.py https://updates.example.com/tavuron --strict \\
      --expect-manifest ROOT/upload/sw_updates_v1.xml \\
      --signer-pin sha256/KEY-IN-USE= --signer-pin sha256/BACKUP-KEY= \\
      --product-name "Orv TavuronENGINE" --min-version 1.2.3.0
  python3 tools/update-server/check_update_root.py https://localhost:8443 --ca-file test-ca.pem""")
    parser.add_argument("base_url", help="the wizard's UPDATE_SERVER_BASE_URL, https://...")
    parser.add_argument("--ca-file", help="trust these CA certificates (PEM) instead of the system's")
    parser.add_argument("--timeout", type=float, default=30, help="seconds without progress before giving up")
    parser.add_argument("--strict", action="store_true",
                        help="fail on what is otherwise a warning (a manifest served without no-cache)")
    parser.add_argument("--expect-manifest", metavar="FILE|SHA256",
                        help="the served manifest must be this file (the one just published) or have this SHA-256")
    parser.add_argument("--signer-pin", action="append", metavar="PIN",
                        help="require the installer's Authenticode signer key to have this pin "
                             "(sha256/<base64>); one option per pin of the wizard's INSTALLER_SIGNER_PINS")
    parser.add_argument("--signer-ca-file", metavar="PEM",
                        help="root certificates for the signing chain (default: the file SSL_CERT_FILE "
                             "names, else the system's)")
    add_timestamp_options(parser)
    parser.add_argument("--product-name", metavar="NAME",
                        help="require this ProductName in the installer's version resource (INSTALLER_PRODUCT_NAME)")
    parser.add_argument("--min-version", metavar="A.B.C.D",
                        help="require a binary file version not lower than this (INSTALLER_MIN_VERSION)")
    args = parser.parse_args(argv)
    min_version = wizard_settings(parser, args)
    try:
        expected = None
        if args.expect_manifest is not None:
            expected = expected_manifest_digest(args.expect_manifest)
        try:
            context = ssl.create_default_context(cafile=args.ca_file)
        except (OSError, ssl.SSLError) as e:
            print(f"FAIL: cannot load CA file {args.ca_file}: {e}", file=sys.stderr)
            return 1
        check(args.base_url, context, args.timeout, sys.stdout, args.signer_pin, args.signer_ca_file,
              args.strict, expected, args.product_name, min_version, args.tsa_ca_file,
              not args.allow_no_timestamp)
    except CheckFailed as e:
        sys.stdout.flush()
        print(f"FAIL: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        sys.stdout.flush()
        print("FAIL: stopped (Ctrl+C)", file=sys.stderr)
        return 130
    print("ok: the update root serves what the wizard needs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
