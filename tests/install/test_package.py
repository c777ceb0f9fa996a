#!/usr/bin/env python3
"""The Debian package as an administrator gets it: scripts/package builds it
and lintian finds no errors; its dependencies name the shared libraries the
program links; unpacked into a throwaway root it holds the program, manual
page, completions, units and configuration, and the installed program runs."""

import os
import re
import subprocess
import tempfile
import unittest

BUILD = os.environ["KAVREL_BUILD_DIR"]
SOURCE = os.environ["KAVREL_SOURCE_DIR"]
VERSION = os.environ["KAVREL_VERSION"]

EXPECTED_FILES = {
    "etc/kavrel/mirror.args",
    "usr/bin/kavrel",
    "usr/lib/systemd/system/kavrel-mirror.service",
    "usr/lib/systemd/system/kavrel-mirror.timer",
    "usr/lib/sysusers.d/kavrel.conf",
    "usr/share/bash-completion/completions/kavrel",
    "usr/share/doc/kavrel/changelog.gz",
    "usr/share/doc/kavrel/copyright",
    "usr/share/man/man1/kavrel.1.gz",
    "usr/share/zsh/vendor-completions/_kavrel",
}


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # scripts/package fails when lintian reports an error.
        res = subprocess.run([os.path.join(SOURCE, "scripts", "package"), BUILD], capture_output=True, text=True)
        if res.returncode != 0:
            raise AssertionError("scripts/package failed:\n" + res.stderr[-4000:])
        cls.deb = res.stdout.strip().splitlines()[-1]
        cls.lintian_output = res.stderr
        cls.tmp = tempfile.TemporaryDirectory()
        cls.root = os.path.join(cls.tmp.name, "root")
        subprocess.run(["dpkg", "-x", cls.deb, cls.root], check=True)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def field(self, name):
        return subprocess.run(["dpkg-deb", "-f", self.deb, name], capture_output=True, text=True,
                              check=True).stdout.strip()

    def test_lintian_reports_no_errors(self):
        self.assertEqual(os.path.basename(self.deb), "kavrel_%s_%s.deb" % (
            VERSION, subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()))
        self.assertNotRegex(self.lintian_output, re.compile(r"^E: ", re.M))

    def test_depends_on_the_linked_libraries(self):
        self.assertEqual(self.field("Package"), "kavrel")
        self.assertEqual(self.field("Version"), VERSION)
        depends = {d.split()[0] for d in self.field("Depends").split(", ")}
        needed = subprocess.run(["objdump", "-p", os.path.join(self.root, "usr/bin/kavrel")], capture_output=True,
                                text=True, check=True).stdout
        libraries = re.findall(r"NEEDED\s+(\S+)", needed)
        self.assertTrue(libraries)
        for lib in libraries:
            with self.subTest(lib=lib):
                # The package that ships the library on this machine must be among the dependencies.
                owner = subprocess.run(["dpkg", "-S", "*/" + lib], capture_output=True, text=True).stdout
                packages = {line.split(":")[0] for line in owner.splitlines() if ":" in line}
                self.assertTrue(packages & depends, "%s (from %s) not in Depends: %s" % (lib, packages, depends))

    def test_unpacked_files_and_the_installed_program_runs(self):
        found = {os.path.relpath(os.path.join(dp, f), self.root) for dp, _, fs in os.walk(self.root) for f in fs}
        self.assertEqual(found, EXPECTED_FILES)
        conffiles = subprocess.run(["dpkg-deb", "-I", self.deb, "conffiles"], capture_output=True, text=True,
                                   check=True).stdout.split()
        self.assertEqual(conffiles, ["/etc/kavrel/mirror.args"])
        res = subprocess.run([os.path.join(self.root, "usr/bin/kavrel"), "version"], capture_output=True, text=True)
        self.assertEqual(res.returncode, 0, res)
        self.assertIn(" version     : " + VERSION, res.stdout)
        with open(os.path.join(self.root, "usr/lib/systemd/system/kavrel-mirror.service")) as f:
            service = f.read()
        self.assertIn("ExecStart=/usr/bin/kavrel mirror ", service)
        self.assertIn("EnvironmentFile=/etc/kavrel/mirror.args", service)
        man = subprocess.run(["man", "-l", os.path.join(self.root, "usr/share/man/man1/kavrel.1.gz")],
                             capture_output=True, text=True, env=dict(os.environ, MANWIDTH="100"))
        self.assertIn("kavrel mirror diff", man.stdout)


if __name__ == "__main__":
    unittest.main()
