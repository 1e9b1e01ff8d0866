#!/usr/bin/env python3
"""Publishes an installer of the companion application for the wizard.

Writes OUT/upload/<Path> (a copy of the installer) and OUT/upload/sw_updates_v1.xml
whose first entry is the x64 one for this installer. Entries for other architectures
are kept from the existing manifest (--manifest, else the one already in OUT/upload);
earlier x64 entries are replaced. Serve OUT as the update server's root.

  publish.py INSTALLER --version VERSION --out OUT [--path NAME] [--manifest FILE]
             [--signer-pin PIN ... [--signer-ca-file PEM]]

With --signer-pin (the wizard's INSTALLER_SIGNER_PINS, one option per pin) the installer
is published only when its Authenticode signature verifies and its signer's key matches
one of the pins, as a wizard built with those pins requires before it starts it.

Installers published earlier stay in OUT/upload/: a wizard that read the previous
manifest a moment ago may still be fetching one. Remove them by hand once that is over.
"""

import argparse
import hashlib
import os
import re
import signal
import sys
import tempfile
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from signer import SignerRefused, check_signer, pin_problem  # noqa: E402

MANIFEST_NAME = "sw_updates_v1.xml"
UPLOAD_FOLDER = "upload"
ARCH_X64 = "x64"
CHUNK = 1024 * 1024

# The wizard puts Path unescaped into the URL and uses it as a narrow file name in
# the temporary folder, so only characters that mean the same in both are taken.
_PORTABLE_NAME = re.compile(r"[A-Za-z0-9._+()~&!$',;=@-]+")
_DEVICE_NAMES = {"CON", "PRN", "AUX", "NUL"} | {f"{d}{n}" for d in ("COM", "LPT") for n in range(1, 10)}

# The co-installer takes a running process whose image name contains this as the
# companion application's installer and starts no second wizard meanwhile.
WATCHED_NAME_PART = "Orv_TavuronENGINE_"


class PublishError(Exception):
    pass


class Terminated(BaseException):
    """A termination signal arrived; raised so that temporary files are removed."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def _climbs_up(component):
    # Windows drops trailing dots and blanks, so ". ." and "... " climb like "..".
    return component != "" and set(component) <= {".", " "} and component.count(".") >= 2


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
    if any(_climbs_up(c) for c in re.split(r"[/\\]", path)):
        return "it climbs out of the temporary folder (\"..\")"
    return None


def path_problem(path):
    """Why Path cannot be published, or None when it can."""
    reason = wizard_rejection(path)
    if reason:
        return "the wizard rejects it: " + reason
    if "/" in path or "\\" in path:
        return "it names a subfolder, which the wizard does not create in the temporary folder"
    if not _PORTABLE_NAME.fullmatch(path):
        return ("it contains characters that are not safe both in a URL and in a Windows "
                "file name; use letters, digits and ._+()~&!$',;=@-")
    if path.endswith("."):
        return "it ends with a dot, which Windows drops from file names"
    if path.split(".")[0].upper() in _DEVICE_NAMES:
        return "it is a reserved Windows device name"
    if path.lower() == MANIFEST_NAME:
        return "it is the manifest's own name"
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
    if version == "":
        return "it is empty"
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


def publish(installer, version, out_dir, path=None, manifest=None, signer_pins=None, signer_ca_file=None):
    """Publishes and returns (manifest path, installer path, checksum, kept, replaced, signer).

    signer is (subject, pin) when signer_pins were given, else None."""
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
        for pin in signer_pins:
            problem = pin_problem(pin)
            if problem:
                raise PublishError(f"--signer-pin {pin!r} is not a pin: {problem}")
        try:
            signer = check_signer(installer, signer_pins, signer_ca_file)
        except SignerRefused as e:
            raise PublishError(f"installer {installer} is refused: {e}; a wizard built with these pins "
                               "would not start it") from e

    upload = os.path.join(out_dir, UPLOAD_FOLDER)
    manifest_out = os.path.join(upload, MANIFEST_NAME)
    if manifest is None and os.path.exists(manifest_out):
        manifest = manifest_out  # re-publishing keeps the other architectures
    existing = _read_manifest(manifest) if manifest is not None else None
    clash = path_clash(existing, path)
    if clash is not None:
        arch = clash.get("Arch")
        owner = f"the {arch!r} entry" if arch is not None else "an entry without Arch"
        raise PublishError(f"Path {path!r} is already used by {owner} of {manifest} "
                           f"(Path {clash.get('Path')!r}); publishing would overwrite that "
                           "installer and leave its checksum wrong. Give another name with --path NAME")

    try:
        os.makedirs(upload, exist_ok=True)
        target = os.path.join(upload, path)
        if os.path.exists(target) and os.path.samefile(installer, target):
            checksum = sha256_file(target)
        else:
            def copy(dst):
                digest = hashlib.sha256()
                copied = 0
                with open(installer, "rb") as src:
                    for block in iter(lambda: src.read(CHUNK), b""):
                        digest.update(block)
                        dst.write(block)
                        copied += len(block)
                if copied == 0:  # emptied since it was looked at
                    raise PublishError(f"installer {installer} is empty (0 bytes)")
                return digest.hexdigest()
            checksum = _atomic_write(upload, path, copy)

        data, kept, replaced = build_manifest(existing, version, path, checksum)
        # The installer is in place before the manifest that names it.
        _atomic_write(upload, MANIFEST_NAME, lambda f: f.write(data))
    except OSError as e:
        raise PublishError(f"cannot write to {upload}: {e.strerror or e}") from e
    return manifest_out, target, checksum, kept, replaced, signer


def _raise_terminated(signum, frame):
    raise Terminated(signum)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Publish an installer for the wizard.")
    parser.add_argument("installer", help="installer file to publish")
    parser.add_argument("--version", required=True, help="installer version")
    parser.add_argument("--out", required=True, help="folder to serve; files go to OUT/upload/")
    parser.add_argument("--path", help="file name on the server and in the temporary folder "
                                       "(default: the installer's file name)")
    parser.add_argument("--manifest", help="existing manifest whose other entries are kept "
                                           "(default: OUT/upload/" + MANIFEST_NAME + " if present)")
    parser.add_argument("--signer-pin", action="append", metavar="PIN",
                        help="publish only an installer whose Authenticode signer's key has this pin "
                             "(sha256/<base64>); give one option per pin of the wizard's INSTALLER_SIGNER_PINS")
    parser.add_argument("--signer-ca-file", metavar="PEM",
                        help="root certificates for the signing chain (default: the system's)")
    args = parser.parse_args(argv)
    if args.signer_ca_file and not args.signer_pin:
        parser.error("--signer-ca-file needs --signer-pin")
    # Killed by a plain signal, Python would leave a half-written temporary file behind.
    previous = {signum: signal.signal(signum, _raise_terminated) for signum in (signal.SIGTERM, signal.SIGHUP)}
    try:
        manifest, target, checksum, kept, replaced, signer = publish(
            args.installer, args.version, args.out, path=args.path, manifest=args.manifest,
            signer_pins=args.signer_pin, signer_ca_file=args.signer_ca_file)
    except PublishError as e:
        print(f"publish: {e}", file=sys.stderr)
        return 1
    except Terminated as e:
        print(f"publish: stopped by signal {e.signum} before it finished; its temporary files are removed",
              file=sys.stderr)
        return 128 + e.signum
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)
    path = os.path.basename(target)
    warning = name_warning(path)
    if warning:
        print(f"publish: warning: {warning}", file=sys.stderr)
    print(f"published {target}")
    print(f"  SHA256CheckSum {checksum}")
    if signer:
        print(f"  signed by {signer[0]}, key {signer[1]}: pinned")
    print(f"manifest {manifest} ({kept} other entries kept, {replaced} x64 entries replaced)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
