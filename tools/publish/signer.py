"""Checks an installer's Authenticode signer against signer pins, as a pinned wizard does.

A pin is "sha256/" and the base64 SHA-256 of the signing certificate's DER
SubjectPublicKeyInfo (INSTALLER_SIGNER_PINS of the wizard's build).

osslsigncode (a Debian package the build installs anyway) verifies the signature: the file's
Authenticode digest, the signature over it and the certificate chain to the CA certificates
given (the system's by default). It has no switch that prints the signer's key, so the
signer's certificate is taken from the signature it extracts: the first SignerInfo names
it by issuer and serial number among the certificates the signature carries. Taking just any
carried certificate would let a stranger add the device maker's public certificate to their
own signature.
"""

import base64
import hashlib
import os
import re
import shutil
import subprocess
import tempfile

PIN_FORM = re.compile(r"sha256/[A-Za-z0-9+/]{42}[AEIMQUYcgkosw048]=")


class SignerRefused(Exception):
    """The installer is not one a wizard with these pins starts; the text says why."""


def pin_problem(pin):
    """Why the text is not a pin, or None."""
    if PIN_FORM.fullmatch(pin):
        return None
    return ("a pin is sha256/ and the base64 SHA-256 (44 characters) of the signing certificate's "
            "public key: openssl x509 -in CERT.pem -pubkey -noout | openssl pkey -pubin -outform der "
            "| openssl dgst -sha256 -binary | base64")


def _element(data, at, limit):
    """(tag, content start, end) of the DER element at `at`; ValueError when malformed."""
    if at + 2 > limit:
        raise ValueError("truncated element")
    tag = data[at]
    length = data[at + 1]
    content = at + 2
    if length & 0x80:
        count = length & 0x7F
        if count == 0 or count > 4 or content + count > limit:
            raise ValueError("unsupported length")
        length = int.from_bytes(data[content:content + count], "big")
        content += count
    if content + length > limit:
        raise ValueError("element runs past its parent")
    return tag, content, content + length


def _children(data, start, end):
    out = []
    at = start
    while at < end:
        tag, content, stop = _element(data, at, end)
        out.append((tag, at, content, stop))
        at = stop
    return out


def _issuer_and_serial(certificate):
    """(issuer DER, serial content bytes) of a DER certificate."""
    _, content, end = _element(certificate, 0, len(certificate))
    tbs = _children(certificate, content, end)[0]
    fields = _children(certificate, tbs[2], tbs[3])
    if fields and fields[0][0] == 0xA0:  # version
        fields = fields[1:]
    serial, issuer = fields[0], fields[2]
    return certificate[issuer[1]:issuer[3]], certificate[serial[2]:serial[3]]


def subject_public_key_info(certificate):
    """DER SubjectPublicKeyInfo of a DER certificate."""
    _, content, end = _element(certificate, 0, len(certificate))
    tbs = _children(certificate, content, end)[0]
    fields = _children(certificate, tbs[2], tbs[3])
    if fields and fields[0][0] == 0xA0:
        fields = fields[1:]
    key = fields[5]  # serial, signature, issuer, validity, subject, key
    if key[0] != 0x30:
        raise ValueError("no public key where the certificate keeps it")
    return certificate[key[1]:key[3]]


def pin_of_certificate(certificate):
    digest = hashlib.sha256(subject_public_key_info(certificate)).digest()
    return "sha256/" + base64.b64encode(digest).decode("ascii")


def signer_certificate(pkcs7):
    """DER certificate of the first signer of a DER PKCS#7 SignedData; ValueError if absent."""
    _, content, end = _element(pkcs7, 0, len(pkcs7))
    content_info = _children(pkcs7, content, end)
    if len(content_info) < 2 or content_info[1][0] != 0xA0:
        raise ValueError("not a SignedData")
    signed = _children(pkcs7, content_info[1][2], content_info[1][3])[0]
    parts = _children(pkcs7, signed[2], signed[3])
    certificates = [p for p in parts if p[0] == 0xA0]
    signer_infos = parts[-1]
    if not certificates or signer_infos[0] != 0x31:
        raise ValueError("the signature carries no certificates or no signer")
    first_signer = _children(pkcs7, signer_infos[2], signer_infos[3])[0]
    signer_id = _children(pkcs7, first_signer[2], first_signer[3])[1]
    if signer_id[0] != 0x30:
        raise ValueError("the signer is named by key identifier, which Authenticode does not use")
    issuer, serial = _children(pkcs7, signer_id[2], signer_id[3])
    wanted = (pkcs7[issuer[1]:issuer[3]], pkcs7[serial[2]:serial[3]])
    for tag, start, _, stop in _children(pkcs7, certificates[0][2], certificates[0][3]):
        candidate = bytes(pkcs7[start:stop])
        if tag == 0x30 and _issuer_and_serial(candidate) == wanted:
            return candidate
    raise ValueError("the signer's certificate is not in the signature")


def _subject(certificate):
    result = subprocess.run(["openssl", "x509", "-inform", "DER", "-noout", "-subject", "-nameopt", "RFC2253"],
                            input=certificate, capture_output=True)
    text = result.stdout.decode("utf-8", "replace").strip()
    return text[len("subject="):].strip() if text.startswith("subject=") else "(unreadable subject)"


def check_signer(installer, pins, ca_file=None):
    """(subject, pin) of the installer's signer when its signature verifies and its key is
    pinned; SignerRefused otherwise. Revocation is not looked up, as the wizard does not."""
    if shutil.which("osslsigncode") is None:
        raise SignerRefused("osslsigncode is not installed (apt-get install osslsigncode)")
    work = tempfile.mkdtemp(prefix="tavuron-signer-")
    try:
        signature = os.path.join(work, "signature.der")
        extracted = subprocess.run(["osslsigncode", "extract-signature", "-in", installer, "-out", signature],
                                   capture_output=True, text=True)
        if extracted.returncode != 0 or not os.path.isfile(signature):
            raise SignerRefused("it is not signed: no Authenticode signature")
        with open(signature, "rb") as f:
            pkcs7 = f.read()
        try:
            certificate = signer_certificate(pkcs7)
            pin = pin_of_certificate(certificate)
        except (ValueError, IndexError) as e:
            raise SignerRefused(f"its signature cannot be read: {e}") from e
        subject = _subject(certificate)
        if pin not in pins:
            raise SignerRefused(f"its signer {subject} (key {pin}) matches no signer pin")
        args = ["osslsigncode", "verify", "-ignore-cdp", "-in", installer]
        if ca_file:
            args += ["-CAfile", ca_file]
        verified = subprocess.run(args, capture_output=True, text=True)
        if verified.returncode != 0:
            output = verified.stdout + verified.stderr
            if "MISMATCH" in output:
                raise SignerRefused("its signature does not match the file: it changed after it was signed")
            errors = []
            for line in output.splitlines():
                line = line.strip()
                if line.startswith("Error:") and line not in errors:
                    errors.append(line[len("Error:"):].strip())
            detail = "; ".join(errors)[:400] or "osslsigncode verify failed"
            raise SignerRefused(f"its signature by {subject} does not verify ({detail}); if the chain is what "
                                "fails, give the root of the signing chain with --signer-ca-file")
        return subject, pin
    finally:
        shutil.rmtree(work, ignore_errors=True)
