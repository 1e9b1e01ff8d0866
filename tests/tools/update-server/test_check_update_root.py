"""The update-root check against the local HTTPS test server (fixture update_server)."""

import hashlib
import http.client
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import installer_fixtures as fixtures  # noqa: E402
import timestamp_authority as timestamps  # noqa: E402

SOURCE_DIR = os.environ.get("TAVURON_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", "..", ".."))
BUILD_DIR = os.environ.get("TAVURON_BUILD_DIR", "")
PORT = os.environ.get("TAVURON_TEST_SERVER_PORT", "")
UNTRUSTED_PORT = os.environ.get("TAVURON_TEST_SERVER_UNTRUSTED_PORT", "")
CHECK = os.path.join(SOURCE_DIR, "tools", "update-server", "check_update_root.py")
ROOT = os.path.join(BUILD_DIR, "update-root")
CA = os.path.join(BUILD_DIR, "test-certs", "ca.pem")
SIGNED = os.path.join(BUILD_DIR, "signed-installers")  # fixture signed_installers
# Behaviours of this test only; other tests share the server.
BEHAVIOURS = os.path.join(ROOT, "behaviours.d", "check-update-root.json")

# The server sends a text body as UTF-8, so the bytes stay below 128.
INSTALLER = bytes(i % 127 + 1 for i in range(70000))
NAME = "Orv_TavuronENGINE_Setup.exe"


def manifest(checksum, path=NAME):
    return ('\ufeff<?xml version="1.0" encoding="utf-8"?>\n<SwUpdates>\n'
            f'  <SwUpdate Arch="x64" Version="1.0" Path="{path}" SHA256CheckSum="{checksum}"/>\n'
            '  <SwUpdate Arch="x86" Version="1.0" Path="x86.exe" SHA256CheckSum="00"/>\n</SwUpdates>\n')


GOOD = hashlib.sha256(INSTALLER).hexdigest()


def serve(case, manifest_behaviour, installer_behaviour=None):
    return {f"/{case}/upload/sw_updates_v1.xml": manifest_behaviour,
            f"/{case}/upload/{NAME}": installer_behaviour or {"behaviour": "file", "body": INSTALLER.decode("ascii")}}


@unittest.skipUnless(BUILD_DIR and PORT, "needs the running test server (fixture update_server)")
class CheckUpdateRoot(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        behaviours = {}
        behaviours.update(serve("check-good", {"body": manifest(GOOD.upper())}))
        behaviours.update(serve("check-digest", {"body": manifest("0" * 64)}))
        behaviours.update(serve("check-missing", {"body": manifest(GOOD)}, {"behaviour": "not_found"}))
        behaviours.update(serve("check-redirect", {"behaviour": "redirect",
                                                   "location": f"https://localhost:{PORT}/check-good/upload/sw_updates_v1.xml"}))
        behaviours.update(serve("check-status", {"body": manifest(GOOD)}, {"behaviour": "file", "status": 500, "body": "oops"}))
        behaviours.update(serve("check-noentry", {"body": "<SwUpdates><SwUpdate Arch='x86' Path='a' SHA256CheckSum='b'/></SwUpdates>"}))
        os.makedirs(os.path.dirname(BEHAVIOURS), exist_ok=True)
        with open(BEHAVIOURS + ".tmp", "w", encoding="utf-8") as f:
            json.dump(behaviours, f)
        os.replace(BEHAVIOURS + ".tmp", BEHAVIOURS)

    @classmethod
    def tearDownClass(cls):
        os.remove(BEHAVIOURS)

    def run_check_args(self, base, *extra):
        return subprocess.run([sys.executable, CHECK, base, "--timeout", "20", "--ca-file", CA, *extra],
                              capture_output=True, text=True, timeout=120)

    def run_check(self, base, ca=CA):
        args = [sys.executable, CHECK, base, "--timeout", "20"]
        if ca:
            args += ["--ca-file", ca]
        return subprocess.run(args, capture_output=True, text=True, timeout=120)

    def test_CheckUpdateRoot_GoodRootPasses(self):
        for base in [f"https://localhost:{PORT}/check-good", f"https://localhost:{PORT}/check-good/"]:
            with self.subTest(base):
                result = self.run_check(base)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertIn(f"ok: installer https://localhost:{PORT}/check-good/upload/{NAME}: status 200, "
                              f"{len(INSTALLER)} bytes, SHA-256 matches", result.stdout)
                # The test server sends no Cache-Control; the nginx site does.
                self.assertIn("warning: the manifest is served without Cache-Control: no-cache", result.stdout)
                self.assertEqual(result.stderr, "")

    def test_CheckUpdateRoot_EachFailureHasItsOwnMessage(self):
        cases = [
            ("check-digest", "digest mismatch: ", f"the manifest says {'0' * 64}"),
            ("check-missing", f"check-missing/upload/{NAME} was not found (status 404), although the manifest "
             "names it", "Upload the installer first and the manifest last"),
            # No manifest at all: the base address, not the upload order, is the likely cause.
            ("check-wrong-base", "check-wrong-base/upload/sw_updates_v1.xml was not found (status 404): is the "
             "base address the one the wizard was built with, path included", "was the manifest uploaded?"),
            ("check-redirect", "answers with a redirect (status 302) to https://", "does not follow redirects"),
            ("check-status", "answers with status 500, not 200", None),
            ("check-noentry", "no entry with Arch=\"x64\"", None),
        ]
        for case, message, more in cases:
            with self.subTest(case):
                result = self.run_check(f"https://localhost:{PORT}/{case}")
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                fails = [line for line in result.stderr.splitlines() if line.startswith("FAIL: ")]
                self.assertEqual(len(fails), 1, result.stderr)
                self.assertIn(message, fails[0])
                if more:
                    self.assertIn(more, fails[0])
                self.assertNotIn("Traceback", result.stderr)

    def test_CheckUpdateRoot_StrictAndExpectedManifest(self):
        base = f"https://localhost:{PORT}/check-good"
        strict = self.run_check_args(base, "--strict")
        self.assertEqual(strict.returncode, 1, strict.stdout + strict.stderr)
        self.assertIn("FAIL: the manifest is served without Cache-Control: no-cache (got '')", strict.stderr)
        self.assertIn("(--strict)", strict.stderr)
        served = manifest(GOOD.upper()).encode("utf-8")
        with tempfile.NamedTemporaryFile(suffix=".xml", delete=False) as f:
            f.write(served)
        self.addCleanup(os.remove, f.name)
        for expected in (f.name, hashlib.sha256(served).hexdigest().upper()):
            with self.subTest(expected):
                result = self.run_check_args(base, "--expect-manifest", expected)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertIn("ok: the served manifest is the one expected", result.stdout)
        stale = self.run_check_args(base, "--expect-manifest", hashlib.sha256(b"older").hexdigest())
        self.assertEqual(stale.returncode, 1)
        self.assertIn("the served manifest is not the one expected", stale.stderr)
        missing = self.run_check_args(base, "--expect-manifest", "no-such-manifest.xml")
        self.assertEqual(missing.returncode, 1)
        self.assertIn("cannot read it", missing.stderr)

    def test_CheckUpdateRoot_ExitCodesAndHelp(self):
        base = f"https://localhost:{PORT}/check-good"
        for extra, words in [(["--signer-pin", "sha256/abc"], "is not a pin"),
                             (["--signer-pin", "sha256/a=;sha256/b="], "one --signer-pin per pin"),
                             (["--min-version", "1.2"], "is not a version a.b.c.d"),
                             (["--bogus"], "unrecognized arguments")]:
            with self.subTest(extra):
                result = self.run_check_args(base, *extra)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(words, result.stderr)
        unreadable = self.run_check(base, ca="/nonexistent/ca.pem")
        self.assertEqual(unreadable.returncode, 1)
        self.assertIn("cannot load CA file", unreadable.stderr)
        help_text = subprocess.run([sys.executable, CHECK, "--help"], capture_output=True, text=True).stdout
        self.assertIn("2 wrong command line", help_text)
        self.assertIn("examples:", help_text)

    def test_CheckUpdateRoot_CertificateIsVerified(self):
        # The system's roots do not know the test CA; the untrusted listener's CA nobody knows.
        cases = [(f"https://localhost:{PORT}/check-good", None)]
        if UNTRUSTED_PORT:
            cases.append((f"https://localhost:{UNTRUSTED_PORT}/check-good", CA))
        for base, ca in cases:
            with self.subTest(base):
                result = self.run_check(base, ca=ca)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn("is not trusted", result.stderr)
                self.assertIn("give its root here with --ca-file PEM", result.stderr)
        result = self.run_check(f"http://localhost:{PORT}/check-good")
        self.assertEqual(result.returncode, 1)
        self.assertIn("is not an https address", result.stderr)


def signing_pin(name):
    with open(os.path.join(BUILD_DIR, "test-signing-keys", name + ".pin"), encoding="ascii") as f:
        return f.read().strip()


def status_and_cache(port, path):
    """(status, Cache-Control) of a GET from the loopback server of the test CA."""
    conn = http.client.HTTPSConnection("localhost", port, timeout=20, context=ssl.create_default_context(cafile=CA))
    try:
        conn.request("GET", path)
        response = conn.getresponse()
        response.read()
        return response.status, response.getheader("Cache-Control")
    finally:
        conn.close()


def free_loopback_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@unittest.skipUnless(BUILD_DIR and PORT, "needs the test server's certificates (fixture update_server)")
class NginxSite(unittest.TestCase):
    """The example nginx site serving a root that publish.py filled, as a device maker would."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="nginx-site-")
        self.addCleanup(shutil.rmtree, self.dir)
        certs = os.path.join(BUILD_DIR, "test-certs")
        self.ca = CA
        installer = os.path.join(self.dir, NAME)
        with open(installer, "wb") as f:
            f.write(INSTALLER)
        root = os.path.join(self.dir, "root")
        subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "tools", "publish", "publish.py"), installer,
                        "--version", "1.0", "--out", root], check=True, capture_output=True)
        run = os.path.join(self.dir, "run")
        script = os.path.join(SOURCE_DIR, "scripts", "nginx-root.sh")
        self.port = free_loopback_port()
        subprocess.run(["bash", script, "start", run, root, str(self.port), os.path.join(certs, "server.pem"),
                        os.path.join(certs, "server.key")], check=True, capture_output=True)
        self.addCleanup(subprocess.run, ["bash", script, "stop", run], check=False)

    def head(self, path):
        return status_and_cache(self.port, path)

    def test_NginxSite_PassesTheCheckWithoutWarning(self):
        result = subprocess.run([sys.executable, CHECK, f"https://localhost:{self.port}", "--ca-file", self.ca],
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertNotIn("warning", result.stdout)
        self.assertIn("SHA-256 matches", result.stdout)
        self.assertEqual(self.head("/upload/sw_updates_v1.xml"), (200, "no-cache"))
        self.assertEqual(self.head(f"/upload/{NAME}"), (200, "public, max-age=31536000, immutable"))
        self.assertEqual(self.head("/elsewhere.txt")[0], 404)


    def test_NginxSite_ServedInstallerMustBeSignedByAPinnedKey(self):
        # --signer-pin, one signed copy of the installer stand-in after another.
        pinned, backup = signing_pin("pinned"), signing_pin("backup")
        root = os.path.join(self.dir, "root")
        rows = [
            ("pinned.exe", [pinned], None),
            ("backup.exe", [pinned, backup], None),
            ("other.exe", [pinned, backup], "matches no signer pin"),
            ("unsigned.exe", [pinned], "it is not signed: no Authenticode signature"),
            ("tampered.exe", [pinned], "its signature does not match the file"),
        ]
        for signed, pins, refusal in rows:
            with self.subTest(signed):
                installer = os.path.join(self.dir, NAME)
                shutil.copyfile(os.path.join(SIGNED, signed), installer)
                subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "tools", "publish", "publish.py"),
                                installer, "--version", "1.0", "--out", root, "--replace"],
                               check=True, capture_output=True)
                args = [sys.executable, CHECK, f"https://localhost:{self.port}", "--ca-file", self.ca,
                        "--signer-ca-file", self.ca, "--allow-no-timestamp"]
                for pin in pins:
                    args += ["--signer-pin", pin]
                result = subprocess.run(args, capture_output=True, text=True, timeout=120)
                if refusal is None:
                    self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                    self.assertIn("ok: installer signed by CN=Tavuron Test Code Signing", result.stdout)
                else:
                    self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                    fails = [line for line in result.stderr.splitlines() if line.startswith("FAIL: ")]
                    self.assertEqual(len(fails), 1, result.stderr)
                    self.assertIn(refusal, fails[0])
                    self.assertIn("SHA-256 matches", result.stdout)  # the digest alone passes


@unittest.skipUnless(BUILD_DIR and PORT, "needs the test server's certificates (fixture update_server)")
@unittest.skipIf(fixtures.tools_missing(), fixtures.tools_missing() or "")
class NginxSiteBelowPath(unittest.TestCase):
    """The shipped site for a base address with a path, serving a signed, versioned installer."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="nginx-path-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.root = os.path.join(self.dir, "root")
        self.port = free_loopback_port()
        self.base = f"https://localhost:{self.port}/tavuron"
        certs = os.path.join(BUILD_DIR, "test-certs")
        self.publish("1.2.3")
        script = os.path.join(SOURCE_DIR, "scripts", "nginx-root.sh")
        subprocess.run(["bash", script, "start", os.path.join(self.dir, "run"), self.root, str(self.port),
                        os.path.join(certs, "server.pem"), os.path.join(certs, "server.key"), "/tavuron"],
                       check=True, capture_output=True)
        self.addCleanup(subprocess.run, ["bash", script, "stop", os.path.join(self.dir, "run")], check=False)

    def publish(self, version):
        numbers = tuple(int(n) for n in version.split(".")) + (0,)
        name = os.path.join(self.dir, f"Orv_TavuronENGINE_Setup-{version}.exe")
        fixtures.sign(fixtures.program(name + ".unsigned", version=numbers), name)
        subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "tools", "publish", "publish.py"), name,
                        "--version", version, "--out", self.root], check=True, capture_output=True)
        return os.path.join(self.root, "upload", "sw_updates_v1.xml")

    def check(self, *extra, timestamp="--allow-no-timestamp"):
        return subprocess.run([sys.executable, CHECK, self.base, "--ca-file", CA, "--strict",
                               "--signer-pin", fixtures.pin("pinned"), "--signer-pin", fixtures.pin("backup"),
                               "--signer-ca-file", CA, *([timestamp] if timestamp else []), *extra],
                              capture_output=True, text=True, timeout=120)

    def status(self, path):
        return status_and_cache(self.port, path)

    def test_NginxSiteBelowPath_StrictCheckOfTheManifestJustPublished(self):
        published = os.path.join(self.root, "upload", "sw_updates_v1.xml")
        with open(published, "rb") as f:
            first = f.read()
        result = self.check("--expect-manifest", published, "--product-name", "Orv TavuronENGINE",
                            "--min-version", "1.2.3.0")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("ok: installer is 'Orv TavuronENGINE', file version 1.2.3.0", result.stdout)
        self.assertEqual(self.status("/tavuron/upload/sw_updates_v1.xml"), (200, "no-cache"))
        self.assertEqual(self.status("/tavuron/upload/Orv_TavuronENGINE_Setup-1.2.3.exe"),
                         (200, "public, max-age=31536000, immutable"))
        for outside in ("/upload/sw_updates_v1.xml", "/tavuron/", "/tavuron/upload/.sw_updates_v1.xml.x.tmp",
                        "/tavuronupload/sw_updates_v1.xml"):
            with self.subTest(outside):
                self.assertEqual(self.status(outside)[0], 404)

        # A newer publish: the manifest of the earlier one is stale now.
        self.publish("1.2.4")
        stale = os.path.join(self.dir, "stale.xml")
        with open(stale, "wb") as f:
            f.write(first)
        result = self.check("--expect-manifest", stale)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("the served manifest is not the one expected", result.stderr)
        result = self.check("--min-version", "1.2.5.0")
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("its file version 1.2.4.0 is lower than the minimum 1.2.5.0", result.stderr)

    def test_NginxSiteBelowPath_ServedInstallerNeedsItsTimeStamp(self):
        # The installer published in setUp has none: refused unless asked for by name, which
        # warns but does not fail even under --strict.
        result = self.check(timestamp=None)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("it has no time stamp: its signature stops being valid", result.stderr)
        result = self.check()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("warning: the installer has no time stamp (--allow-no-timestamp)", result.stdout)
        folder = os.path.join(self.dir, "tsa")
        timestamps.issue_tsa(folder, CA, os.path.join(BUILD_DIR, "test-certs", "ca.key"))
        authority = timestamps.Authority(folder)
        try:
            name = os.path.join(self.dir, "Orv_TavuronENGINE_Setup-1.2.5.exe")
            fixtures.sign(fixtures.program(name + ".unsigned", version=(1, 2, 5, 0)), name, timestamp=authority.url)
        finally:
            authority.stop()
        subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "tools", "publish", "publish.py"), name,
                        "--version", "1.2.5", "--out", self.root], check=True, capture_output=True)
        result = self.check(timestamp=None)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertRegex(result.stdout, r"ok: installer time-stamped \w{3} .*, by an authority that chains")

    def test_NginxSiteBelowPath_TableWithMoreThanTheSignatureFails(self):
        name = os.path.join(self.root, "upload", "Orv_TavuronENGINE_Setup-1.2.3.exe")
        grown = fixtures.grow_certificate_table(name, name + ".grown", b"<script>" * 2, inside_entry=True)
        os.remove(name)
        subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "tools", "publish", "publish.py"), grown,
                        "--path", "Orv_TavuronENGINE_Setup-1.2.3-grown.exe", "--version", "1.2.3", "--out", self.root],
                       check=True, capture_output=True)
        result = self.check()
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("its signature does not match the file: ", result.stderr)
        self.assertIn("SHA-256 matches", result.stdout)


if __name__ == "__main__":
    unittest.main()
