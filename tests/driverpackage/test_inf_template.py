"""The integrator template carries the same co-installer sections as the tested INF."""
import os
import re
import unittest

SOURCE = os.environ.get("TAVURON_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
DOCS = os.path.join(SOURCE, "docs", "integrators")
TESTED = os.path.join(DOCS, "tavuron-test-device.inf")
TEMPLATE = os.path.join(DOCS, "tavuron-coinstaller.inf")
TEST_HARDWARE_ID = r"Root\OrvTavuronTestDevice"


def strip_comment(line):
    """Drops a ';' comment that is not inside double quotes."""
    quoted = False
    for i, c in enumerate(line):
        if c == '"':
            quoted = not quoted
        elif c == ";" and not quoted:
            return line[:i]
    return line


def normal(line):
    line = re.sub(r"\s*([=,])\s*", r"\1", line.strip())
    return re.sub(r"\s+", " ", line)


def parse(text):
    """Section name (lower case) -> its lines without comments and blanks, in order."""
    sections, current = {}, None
    for raw in text.splitlines():
        line = normal(strip_comment(raw))
        if not line:
            continue
        m = re.fullmatch(r"\[([^\]]+)\]", line)
        if m:
            current = sections.setdefault(m.group(1).strip().lower(), [])
        elif current is not None:
            current.append(line)
    return sections


def entries(lines, key):
    """Values of the 'key=value' lines whose key is `key` (case-insensitive)."""
    return [l.split("=", 1)[1] for l in lines if "=" in l and l.split("=", 1)[0].lower() == key.lower()]


def coinstaller_sections(inf):
    """Everything the co-installer sections consist of, as comparable lines."""
    out = []
    for name in sorted(n for n in inf if n.endswith(".coinstallers")):
        lines = inf[name]
        out.append(("section", name, tuple(lines)))
        for directive in ("AddReg", "CopyFiles"):
            for value in entries(lines, directive):
                for listed in value.split(","):
                    listed = listed.lower()
                    out.append((directive, listed, tuple(inf.get(listed, ["<missing>"]))))
                    if directive == "CopyFiles":
                        out.append(("DestinationDirs", listed,
                                    tuple(entries(inf.get("destinationdirs", []), listed)) or ("<missing>",)))
                        for f in inf.get(listed, []):
                            out.append(("SourceDisksFiles", f.lower(),
                                        tuple(entries(inf.get("sourcedisksfiles", []), f)) or ("<missing>",)))
    disks = {e.split(",")[0] for kind, _, vals in out if kind == "SourceDisksFiles" for e in vals}
    for disk in sorted(disks):
        out.append(("SourceDisksNames", disk, tuple(entries(inf.get("sourcedisksnames", []), disk))))
    return out


def differences(tested_text, template_text):
    a, b = coinstaller_sections(parse(tested_text)), coinstaller_sections(parse(template_text))
    if not a:
        return ["the tested INF has no co-installer sections"]
    return [f"tested INF: {x}" for x in a if x not in b] + [f"template: {x}" for x in b if x not in a]


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


class InfTemplate(unittest.TestCase):
    def test_template_sections_equal_the_tested_ones(self):
        self.assertEqual(differences(read(TESTED), read(TEMPLATE)), [])

    def test_sections_copy_both_files_where_the_co_installer_needs_them(self):
        inf = parse(read(TESTED))
        parts = {(k, n): v for k, n, v in coinstaller_sections(inf)}
        self.assertEqual(parts[("AddReg", "tavurondevice_coinstaller_addreg")],
                         ('HKR,,CoInstallers32,0x00010000,"TavuronAICoInstaller.dll,OrvTavuronCoInstaller"',))
        self.assertEqual(parts[("DestinationDirs", "tavurondevice_coinstaller_copyfiles")], ("11",))
        self.assertEqual(parts[("DestinationDirs", "tavurondevice_wizard_copyfiles")], ('16422,"Orv\\TavuronAI"',))
        self.assertEqual(parts[("CopyFiles", "tavurondevice_wizard_copyfiles")], ("TavuronAIApp.exe",))

    def test_hardware_id_is_the_test_devices_only_in_the_tested_inf(self):
        tested, template = parse(read(TESTED)), parse(read(TEMPLATE))
        self.assertIn(f"%DeviceDesc%=TavuronDevice,{TEST_HARDWARE_ID}", tested["tavuronmodels.ntamd64"])
        self.assertEqual(entries(tested["tavurondevice.ntamd64.services"], "AddService"), [",2"])
        self.assertNotIn(TEST_HARDWARE_ID.lower(), read(TEMPLATE).lower())
        self.assertIn("tavuronmodels.ntamd64", template)

    def test_a_changed_section_is_reported(self):
        tested = read(TESTED)
        cases = {
            "export name": tested.replace(",OrvTavuronCoInstaller\"", ",OtherExport\""),
            "wizard folder": tested.replace('16422,"Orv\\TavuronAI"', '16422,"Orv\\Other"'),
            "wizard not copied": tested.replace("CopyFiles = TavuronDevice_Wizard_CopyFiles\n", ""),
            "source disk": tested.replace("TavuronAIApp.exe = 1,,", "TavuronAIApp.exe = 2,,"),
        }
        for what, changed in cases.items():
            with self.subTest(what):
                self.assertNotEqual(changed, tested, "the case changes nothing")
                self.assertNotEqual(differences(tested, changed), [])


if __name__ == "__main__":
    unittest.main()
