#!/usr/bin/env python3
"""Checks a live update server the way the wizard uses it.

  check_update_root.py BASE_URL [--ca-file PEM] [--timeout SECONDS]
                       [--signer-pin PIN ... [--signer-ca-file PEM]]

BASE_URL is the address the wizard was built with (UPDATE_SERVER_BASE_URL). Fetches
BASE_URL/upload/sw_updates_v1.xml and then the installer its first x64 entry names, both
over HTTPS with the server's certificate and host name verified, each answered with
status 200 and no redirect, and confirms the installer's SHA-256 against the entry.
With --signer-pin (the wizard's INSTALLER_SIGNER_PINS, one option per pin) it also checks
the served installer's Authenticode signature and that its signer's key is pinned.
Prints one line per step ("ok:", "warning:" or "FAIL:"); exit code 0 when every step
passed, 1 on a failure, 2 for a wrong command line.
"""

import argparse
import hashlib
import http.client
import os
import re
import ssl
import sys
import tempfile
import urllib.parse
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "publish"))
from publish import ARCH_X64, MANIFEST_NAME, UPLOAD_FOLDER, wizard_rejection  # noqa: E402
from signer import SignerRefused, check_signer, pin_problem  # noqa: E402

CHUNK = 1024 * 1024
MAX_MANIFEST_BYTES = 1024 * 1024
_HEX64 = re.compile(r"[0-9A-Fa-f]{64}")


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
    if status == 404:
        return f"{url} was not found (status 404); is the file in ROOT/upload/?"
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
                          "the wizard refuses it too") from e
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


def check(base_url, context, timeout, out, signer_pins=None, signer_ca_file=None):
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
        print(f"warning: the manifest is served without Cache-Control: no-cache (got {cache!r}); "
              "a cache may keep serving an old manifest after a publish", file=out)

    path, checksum = select_entry(bytes(manifest))
    print(f"ok: first x64 entry: Path {path!r}, SHA256CheckSum {checksum}", file=out)

    # The wizard puts Path into the address as it is.
    installer_url = f"{base}/{UPLOAD_FOLDER}/{path}"
    digest = hashlib.sha256()
    size = [0]

    # The signer is read from the bytes that were hashed, kept in a file of our own.
    with tempfile.NamedTemporaryFile(prefix="tavuron-installer-", suffix=".exe") as copy:
        def hash_block(block):
            digest.update(block)
            size[0] += len(block)
            if signer_pins:
                copy.write(block)

        fetch(installer_url, context, timeout, hash_block)
        actual = digest.hexdigest()
        if actual != checksum.lower():
            raise CheckFailed(f"digest mismatch: {installer_url} ({size[0]} bytes) has SHA-256 {actual}, "
                              f"the manifest says {checksum}; the wizard would not start it")
        print(f"ok: installer {installer_url}: status 200, {size[0]} bytes, SHA-256 matches", file=out)
        if signer_pins:
            copy.flush()
            try:
                subject, pin = check_signer(copy.name, signer_pins, signer_ca_file)
            except SignerRefused as e:
                raise CheckFailed(f"installer {installer_url} is refused: {e}; a wizard built with these pins "
                                  "would not start it") from e
            print(f"ok: installer signed by {subject}, key {pin}: pinned", file=out)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Check a live update server as the wizard uses it.")
    parser.add_argument("base_url", help="the wizard's UPDATE_SERVER_BASE_URL, https://...")
    parser.add_argument("--ca-file", help="trust these CA certificates (PEM) instead of the system's")
    parser.add_argument("--timeout", type=float, default=30, help="seconds without progress before giving up")
    parser.add_argument("--signer-pin", action="append", metavar="PIN",
                        help="require the installer's Authenticode signer key to have this pin "
                             "(sha256/<base64>); one option per pin of the wizard's INSTALLER_SIGNER_PINS")
    parser.add_argument("--signer-ca-file", metavar="PEM",
                        help="root certificates for the signing chain (default: the system's)")
    args = parser.parse_args(argv)
    if args.signer_ca_file and not args.signer_pin:
        parser.error("--signer-ca-file needs --signer-pin")
    for pin in args.signer_pin or []:
        problem = pin_problem(pin)
        if problem:
            parser.error(f"--signer-pin {pin!r}: {problem}")
    try:
        context = ssl.create_default_context(cafile=args.ca_file)
    except (OSError, ssl.SSLError) as e:
        print(f"FAIL: cannot load CA file {args.ca_file}: {e}", file=sys.stderr)
        return 2
    try:
        check(args.base_url, context, args.timeout, sys.stdout, args.signer_pin, args.signer_ca_file)
    except CheckFailed as e:
        sys.stdout.flush()
        print(f"FAIL: {e}", file=sys.stderr)
        return 1
    print("ok: the update root serves what the wizard needs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
