#!/usr/bin/env python3
"""Publishes an installer of the companion application for the wizard.

Writes OUT/upload/<Path> (a copy of the installer) and OUT/upload/sw_updates_v1.xml
whose first entry is the x64 one for this installer. Entries for other architectures
are kept from the existing manifest (--manifest, else the one already in OUT/upload);
earlier x64 entries are replaced. Serve OUT as the update server's root; upload the
installer first and the manifest last.

  publish.py INSTALLER --version VERSION --out OUT [--path NAME] [--manifest FILE]
             [--signer-pin PIN ... [--signer-ca-file PEM] [--tsa-ca-file PEM] [--allow-no-timestamp]]
             [--product-name NAME] [--min-version A.B.C.D] [--replace] [--dry-run]

With --signer-pin (the wizard's INSTALLER_SIGNER_PINS, one option per pin) the installer
is published only when its Authenticode signature verifies and its signer's key matches
one of the pins, as a wizard built with those pins requires before it starts it, and when
its time stamp verifies (--allow-no-timestamp lets one without through, for test keys); with
--product-name / --min-version (INSTALLER_PRODUCT_NAME / INSTALLER_MIN_VERSION) only when
its version resource carries that product name and a file version not lower.

A published installer is never replaced by other bytes under the same name unless
--replace is given: caches keep installers under their names.

Installers published earlier stay in OUT/upload/: a wizard that read the previous
manifest a moment ago may still be fetching one. Remove them by hand once that is over.

Runs on Linux and Windows with Python 3.9 or later (the signer check needs osslsigncode
and openssl on the PATH).
"""

import argparse
import dataclasses
import hashlib
import os
import re
import signal
import sys
import tempfile
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pe_image  # noqa: E402
from signer import SignerRefused, check_signer, pins_problem  # noqa: E402

MANIFEST_NAME = "sw_updates_v1.xml"
UPLOAD_FOLDER = "upload"
ARCH_X64 = "x64"
CHUNK = 1024 * 1024

# The wizard puts Path unescaped into the URL and uses it as a file name in the temporary
# folder, and the shell starts that file by its name: only a plain program name works.
_PORTABLE_NAME = re.compile(r"[A-Za-z0-9._+()~&!$',;=@-]+")
_DEVICE_NAMES = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"} | {
    f"{d}{n}" for d in ("COM", "LPT") for n in [*"123456789", "\u00b9", "\u00b2", "\u00b3"]}
ALLOWED_NAMES = ("a Path is one file name ending in .exe (any letter case), without a folder part, "
                 "of letters, digits and ._+()~&!$',;=@-")

# The co-installer takes a running process whose image name contains this as the
# companion application's installer and starts no second wizard meanwhile.
WATCHED_NAME_PART = "Orv_TavuronENGINE_"

EXIT_CODES = ("exit codes: 0 done; 1 refused or failed, also for a file that cannot be read (the reason is printed, "
              "nothing is written); 2 wrong command line (unknown option, missing or malformed value)")


class PublishError(Exception):
    pass


class Terminated(BaseException):
    """A termination signal arrived; raised so that temporary files are removed."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def wizard_rejection(path):
    """Why the wizard itself refuses this Path, or None."""
    if path == "":
        return "it is empty"
    if path[0] in "/\\":
        return "it is absolute (leading separator or UNC share)"
    if ":" in path:
        return "it contains a colon (drive letter or alternate data stream)"
    if "\0" in path:
        return "it contains a NUL character"
    if "/" in path or "\\" in path:
        return "it has a folder part"
    if any(ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F for c in path):
        return "it contains a control character"
    if "%" in path:
        return "it contains %"
    if any(c in '<>"|?*' for c in path):
        return "it contains one of <>\"|?*, which Windows file names cannot hold"
    if not path.lower().endswith(".exe"):
        return "it does not end in .exe: the shell would start it by another program"
    if len(path) == len(".exe"):
        return "it has no name before .exe"
    if _is_device_name(path):
        return "it is a reserved Windows device name"
    return None


def _is_device_name(name):
    # Windows 10 reads a device name up to the first dot, trailing blanks dropped:
    # "nul .exe" and "NUL.tar.exe" open the device. Only ASCII letters fold, as in the wizard.
    stem = name.split(".")[0].rstrip(" ")
    return stem.translate(_ASCII_UPPER) in _DEVICE_NAMES


_ASCII_UPPER = str.maketrans("abcdefghijklmnopqrstuvwxyz", "ABCDEFGHIJKLMNOPQRSTUVWXYZ")


def path_problem(path):
    """Why Path cannot be published, or None when it can."""
    reason = wizard_rejection(path)
    if reason:
        return f"the wizard rejects it: {reason}; {ALLOWED_NAMES}"
    if not _PORTABLE_NAME.fullmatch(path):
        return ("it contains characters that are not safe both in a URL and in a Windows "
                f"file name; {ALLOWED_NAMES}")
    return None


def name_warning(path):
    """Why the co-installer would not recognise this installer while it runs, or None."""
    if WATCHED_NAME_PART in path:
        return None
    return (f"the name {path!r} does not contain {WATCHED_NAME_PART!r}: while this installer "
            "runs, a newly installed device starts another wizard (the co-installer "
            f"recognises a running installer by {WATCHED_NAME_PART!r} in its file name)")


def _same_name(a, b):
    # The upload folder may live on a file system that ignores letter case.
    return a.casefold() == b.casefold()


def path_clash(existing_root, path):
    """The entry of the existing manifest that is kept and already uses this Path, or None."""
    if existing_root is None:
        return None
    for child in existing_root:
        if child.tag == "SwUpdate" and child.get("Arch") == ARCH_X64:
            continue  # replaced by the new entry
        other = child.get("Path")
        if other is not None and _same_name(other, path):
            return child
    return None


def version_problem(version):
    if version.strip() == "":
        return "it is empty or blank"
    if any(ord(c) < 0x20 or ord(c) == 0x7F for c in version):
        return "it contains control characters"
    return None


def _read_manifest(manifest_path):
    """Root element of an existing manifest, comments kept."""
    parser = ET.XMLParser(target=ET.TreeBuilder(insert_comments=True, insert_pis=True))
    try:
        with open(manifest_path, "rb") as f:
            root = ET.parse(f, parser=parser).getroot()
    except OSError as e:
        raise PublishError(f"cannot read manifest {manifest_path}: {e.strerror}") from e
    except ET.ParseError as e:
        raise PublishError(f"manifest {manifest_path} is not well-formed XML: {e}") from e
    if root.tag != "SwUpdates":
        raise PublishError(f"manifest {manifest_path} has root <{root.tag}>, not <SwUpdates>")
    return root


def build_manifest(existing_root, version, path, checksum):
    """Manifest bytes: our x64 entry first, then everything else that is not an x64 entry.

    The wizard takes the first x64 entry it meets while walking from the first SwUpdate,
    so putting ours first means nothing before it can stop or divert that walk.
    """
    root = ET.Element("SwUpdates", dict(existing_root.attrib) if existing_root is not None else {})
    root.text = existing_root.text if existing_root is not None else None
    entry = ET.SubElement(root, "SwUpdate")
    for name, value in (("Arch", ARCH_X64), ("Version", version), ("Path", path),
                        ("SHA256CheckSum", checksum)):
        entry.set(name, value)
    kept = 0
    replaced = 0
    if existing_root is not None:
        for child in existing_root:
            if child.tag == "SwUpdate" and child.get("Arch") == ARCH_X64:
                replaced += 1
                continue
            root.append(child)
            kept += 1 if child.tag == "SwUpdate" else 0
    ET.indent(root, space="  ")
    text = '<?xml version="1.0" encoding="utf-8"?>\n' + ET.tostring(root, encoding="unicode") + "\n"
    return text.encode("utf-8"), kept, replaced


def _current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def _atomic_write(folder, name, writer):
    """Writes folder/name through a temporary file so a server never serves half a file."""
    fd, tmp = tempfile.mkstemp(prefix="." + name + ".", suffix=".tmp", dir=folder)
    try:
        # mkstemp makes the file private; a served file gets the usual mode.
        os.chmod(tmp, 0o666 & ~_current_umask())
        with os.fdopen(fd, "wb") as f:
            result = writer(f)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, os.path.join(folder, name))
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
    return result


def sha256_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(CHUNK), b""):
            digest.update(block)
    return digest.hexdigest()


def _upload_folder_problem(out_dir):
    """Why OUT/upload cannot hold the published files, or None (it may not exist yet)."""
    folder = out_dir
    for name in (None, UPLOAD_FOLDER):
        if name is not None:
            folder = os.path.join(folder, name)
        if os.path.exists(folder) and not os.path.isdir(folder):
            return f"{folder} exists but is not a folder; move it away or choose another --out"
    return None


@dataclasses.dataclass
class Published:
    manifest: str            # OUT/upload/sw_updates_v1.xml
    installer: str           # OUT/upload/<Path>
    checksum: str
    kept: int                # entries of other architectures kept
    replaced: int            # earlier x64 entries dropped
    signer: tuple = None     # (subject, pin, time stamp or None) when pins were given
    version_info: tuple = None  # (ProductName, file version) when they were checked
    replaced_bytes: str = None  # SHA-256 of the installer bytes --replace overwrote
    dropped: list = dataclasses.field(default_factory=list)  # live entries --manifest lacks
    dry_run: bool = False


def _entry_key(element):
    return element.tag, element.get("Arch"), element.get("Path")


def dropped_entries(live_root, base_root):
    """Entries of the live manifest, other than x64 ones, that a manifest built on base_root lacks."""
    if live_root is None:
        return []
    kept = {_entry_key(e) for e in (base_root if base_root is not None else [])}
    return [e for e in live_root
            if isinstance(e.tag, str) and not (e.tag == "SwUpdate" and e.get("Arch") == ARCH_X64)
            and _entry_key(e) not in kept]


def _check_installer_image(installer, product_name, min_version):
    """(ProductName, file version) after checking them, or PublishError."""
    try:
        with open(installer, "rb") as f:
            problem = pe_image.version_problem(f, product_name, min_version)
            f.seek(0)
            found = pe_image.version_info(f)
    except OSError as e:
        raise PublishError(f"installer {installer} cannot be read: {e.strerror or e}") from e
    except pe_image.NotAnImage as e:
        raise PublishError(f"installer {installer} is refused: {e}") from e
    if problem:
        raise PublishError(f"installer {installer} is refused: {problem}; a wizard built with this "
                           "INSTALLER_PRODUCT_NAME and INSTALLER_MIN_VERSION would not start it")
    return found


def publish(installer, version, out_dir, path=None, manifest=None, signer_pins=None, signer_ca_file=None,
            product_name=None, min_version=None, replace=False, dry_run=False, tsa_ca_file=None,
            require_timestamp=True):
    """Publishes (or with dry_run only checks) and returns a Published record."""
    if path is None:
        path = os.path.basename(installer)
        origin = "the installer's file name"
    else:
        origin = None
    problem = path_problem(path)
    if problem:
        how = f"taken from {origin}; " if origin else ""
        raise PublishError(f"Path {path!r} cannot be published: {problem} "
                           f"({how}give another name with --path NAME)")
    problem = version_problem(version)
    if problem:
        raise PublishError(f"Version {version!r} cannot be published: {problem}")
    if not os.path.isfile(installer):
        raise PublishError(f"installer {installer} is not a readable file")
    if os.path.getsize(installer) == 0:
        raise PublishError(f"installer {installer} is empty (0 bytes)")
    problem = _upload_folder_problem(out_dir)
    if problem:
        raise PublishError(problem)
    signer = None
    if signer_pins:
        try:
            signer = check_signer(installer, signer_pins, signer_ca_file, tsa_ca_file, require_timestamp)
        except SignerRefused as e:
            raise PublishError(f"installer {installer} is refused: {e}; a wizard built with these pins "
                               "would not start it") from e
    found = None
    if product_name is not None or min_version is not None:
        found = _check_installer_image(installer, product_name, min_version)

    upload = os.path.join(out_dir, UPLOAD_FOLDER)
    manifest_out = os.path.join(upload, MANIFEST_NAME)
    live = _read_manifest(manifest_out) if os.path.exists(manifest_out) else None
    if manifest is None:
        existing = live  # re-publishing keeps the other architectures
        manifest = manifest_out if live is not None else None
    else:
        existing = _read_manifest(manifest)
    dropped = dropped_entries(live, existing) if existing is not live else []
    clash = path_clash(existing, path)
    if clash is not None:
        arch = clash.get("Arch")
        owner = f"the {arch!r} entry" if arch is not None else "an entry without Arch"
        raise PublishError(f"Path {path!r} is already used by {owner} of {manifest} "
                           f"(Path {clash.get('Path')!r}); publishing would overwrite that "
                           "installer and leave its checksum wrong. Give another name with --path NAME")

    try:
        checksum = sha256_file(installer)
    except OSError as e:
        raise PublishError(f"installer {installer} cannot be read: {e.strerror or e}") from e
    target = os.path.join(upload, path)
    same_file = os.path.exists(target) and os.path.samefile(installer, target)
    replaced_bytes = None
    if os.path.isfile(target) and not same_file:
        published = sha256_file(target)
        if published != checksum:
            if not replace:
                raise PublishError(
                    f"{target} is already published with other bytes (SHA-256 {published}). Caches and "
                    "wizards that fetched it keep the old bytes under this name, and every wizard behind such "
                    "a cache would fail the checksum: publish the new installer under a new name "
                    "(Orv_TavuronENGINE_Setup-<version>.exe). Give --replace only to mend a broken upload "
                    "that no cache has served yet")
            replaced_bytes = published
    result = Published(manifest_out, target, checksum, 0, 0, signer, found, replaced_bytes, dropped, dry_run)
    data, result.kept, result.replaced = build_manifest(existing, version, path, checksum)
    if dry_run:
        return result

    try:
        os.makedirs(upload, exist_ok=True)
        if not same_file:
            def copy(dst):
                digest = hashlib.sha256()
                with open(installer, "rb") as src:
                    for block in iter(lambda: src.read(CHUNK), b""):
                        digest.update(block)
                        dst.write(block)
                if digest.hexdigest() != checksum:
                    raise PublishError(f"installer {installer} changed while it was published; run again")
            _atomic_write(upload, path, copy)
        # The installer is in place before the manifest that names it.
        _atomic_write(upload, MANIFEST_NAME, lambda f: f.write(data))
    except OSError as e:
        raise PublishError(f"cannot write to {upload}: {e.strerror or e}") from e
    return result


def _raise_terminated(signum, frame):
    raise Terminated(signum)


def _termination_signals():
    # SIGHUP exists on POSIX only; Windows delivers SIGTERM only when the process raises it.
    return [s for s in (getattr(signal, "SIGTERM", None), getattr(signal, "SIGHUP", None)) if s is not None]


def upload_order(result):
    return [result.installer, result.manifest]


def add_timestamp_options(parser):
    parser.add_argument("--tsa-ca-file", metavar="PEM",
                        help="root certificates of the time stamp service (default: those of the signing chain)")
    parser.add_argument("--allow-no-timestamp", action="store_true",
                        help="let an installer without a time stamp through (test keys only: without one the "
                             "signature ends with the signing certificate)")


def wizard_settings(parser, args):
    """Checks the wizard's settings among args (pins, product name, minimum version) as a
    usage error; returns the minimum version as a tuple, or None."""
    for given, option in ((args.signer_ca_file, "--signer-ca-file"), (args.tsa_ca_file, "--tsa-ca-file"),
                          (args.allow_no_timestamp, "--allow-no-timestamp")):
        if given and not args.signer_pin:
            parser.error(f"{option} needs --signer-pin")
    if args.signer_pin:
        problem = pins_problem(args.signer_pin)
        if problem:
            parser.error(f"--signer-pin {problem}")
    if args.product_name is not None and args.product_name == "":
        parser.error("--product-name: give the installer's ProductName, not an empty text")
    if args.min_version is None:
        return None
    try:
        return pe_image.parse_version(args.min_version)
    except ValueError as e:
        parser.error(f"--min-version: {e}")


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="publish.py", description="Publish an installer for the wizard.",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog=EXIT_CODES + """

examples:
  python3 tools/publish/publish.py Orv_TavuronENGINE_Setup-1.2.3.exe --version 1.2.3 --out ROOT \\
      --signer-pin sha256/KEY-IN-USE= --signer-pin sha256/BACKUP-KEY= \\
      --product-name "Orv TavuronENGINE" --min-version 1.2.3.0
  python3 tools/publish/publish.py Orv_TavuronENGINE_Setup-1.2.3.exe --version 1.2.3 --out ROOT --dry-run

Upload ROOT/upload/ to the server installer first, manifest last.""")
    parser.add_argument("installer", help="installer file to publish")
    parser.add_argument("--version", required=True, help="installer version")
    parser.add_argument("--out", required=True, help="folder to serve; files go to OUT/upload/")
    parser.add_argument("--path", help="file name on the server and in the temporary folder "
                                       "(default: the installer's file name); " + ALLOWED_NAMES)
    parser.add_argument("--manifest", help="existing manifest whose other entries are kept "
                                           "(default: OUT/upload/" + MANIFEST_NAME + " if present)")
    parser.add_argument("--signer-pin", action="append", metavar="PIN",
                        help="publish only an installer whose Authenticode signer's key has this pin "
                             "(sha256/<base64>); one option per pin of the wizard's INSTALLER_SIGNER_PINS")
    parser.add_argument("--signer-ca-file", metavar="PEM",
                        help="root certificates for the signing chain (default: the file SSL_CERT_FILE "
                             "names, else the system's)")
    add_timestamp_options(parser)
    parser.add_argument("--product-name", metavar="NAME",
                        help="publish only an installer whose version resource has this ProductName "
                             "(the wizard's INSTALLER_PRODUCT_NAME)")
    parser.add_argument("--min-version", metavar="A.B.C.D",
                        help="publish only an installer whose binary file version is not lower "
                             "(the wizard's INSTALLER_MIN_VERSION)")
    parser.add_argument("--replace", action="store_true",
                        help="replace an installer already published under this name with other bytes")
    parser.add_argument("--dry-run", action="store_true", help="check everything, write nothing")
    args = parser.parse_args(argv)
    min_version = wizard_settings(parser, args)
    # Killed by a plain signal, Python would leave a half-written temporary file behind.
    previous = {signum: signal.signal(signum, _raise_terminated) for signum in _termination_signals()}
    try:
        result = publish(args.installer, args.version, args.out, path=args.path, manifest=args.manifest,
                         signer_pins=args.signer_pin, signer_ca_file=args.signer_ca_file,
                         product_name=args.product_name, min_version=min_version,
                         replace=args.replace, dry_run=args.dry_run, tsa_ca_file=args.tsa_ca_file,
                         require_timestamp=not args.allow_no_timestamp)
    except PublishError as e:
        print(f"publish: {e}", file=sys.stderr)
        return 1
    except Terminated as e:
        print(f"publish: stopped by signal {e.signum} before it finished; its temporary files are removed",
              file=sys.stderr)
        return 128 + e.signum
    except KeyboardInterrupt:
        print("publish: stopped (Ctrl+C) before it finished; its temporary files are removed", file=sys.stderr)
        return 130
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)
    path = os.path.basename(result.installer)
    warning = name_warning(path)
    if warning:
        print(f"publish: warning: {warning}", file=sys.stderr)
    for entry in result.dropped:
        print(f"publish: warning: the entry Arch={entry.get('Arch')!r} Path={entry.get('Path')!r} of the "
              f"manifest in {args.out} is not in {args.manifest} and is dropped", file=sys.stderr)
    if result.replaced_bytes:
        print(f"publish: replacing {result.installer} (it had SHA-256 {result.replaced_bytes}): a cache that "
              "holds the old bytes serves them under this name until it expires (a year with the shipped "
              "nginx site), and every wizard behind it fails the checksum; purge the name from every cache "
              "in between", file=sys.stderr)
    would = "would publish" if result.dry_run else "published"
    print(f"{would} {result.installer}")
    print(f"  SHA256CheckSum {result.checksum}")
    if result.signer:
        subject, key, stamped = result.signer
        print(f"  signed by {subject}, key {key}: pinned")
        if stamped:
            print(f"  time-stamped {stamped}, by an authority that chains to the given roots")
        else:
            print("publish: warning: the installer has no time stamp (--allow-no-timestamp): its signature ends "
                  "when the signing certificate expires", file=sys.stderr)
    if result.version_info:
        name, version = result.version_info
        shown = pe_image.format_version(version) if version else "none"
        print(f"  ProductName {name!r}, file version {shown}")
    print(f"manifest {result.manifest} ({result.kept} other entries kept, {result.replaced} x64 entries replaced)")
    if result.dry_run:
        print("dry run: nothing was written")
    print("upload to the server in this order, each file whole (installer first, manifest last):")
    for number, name in enumerate(upload_order(result), start=1):
        print(f"  {number}. {name}")
    return 0


def _main():
    try:
        return main()
    except KeyboardInterrupt:  # between the handlers above
        print("publish: stopped (Ctrl+C)", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(_main())
