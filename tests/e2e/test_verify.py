#!/usr/bin/env python3
# needs: upstream
"""verify against mirrors made from the test upstream: intact, corrupted and
missing files (packages and the metadata files their indexes list), --latest,
repository selection and an interrupt."""

import os
import shutil
import signal
import threading
import time
import unittest

import kavrel_e2e as k


class Verify(k.Suite):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # One mirror made once; each test works on a copy it may damage.
        cls.made = k.TempHome()
        for repo, kind in ((k.YUM7, "yum"), (k.APT22, "apt")):
            r = k.run(["mirror", *cls.up.args("-r", repo, "-t", kind), "-p", cls.made.mirror], cls.made)
            if r.status != 0:
                cls.made.remove()
                raise RuntimeError(repr(r))

    @classmethod
    def tearDownClass(cls):
        cls.made.remove()
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        shutil.copytree(self.made.mirror, self.home.mirror, symlinks=True)

    def verify(self, *more):
        return self.run_k("verify", "-p", self.home.mirror, *more)

    def test_an_intact_mirror_verifies(self):
        r = self.verify()
        self.assertEqual(r.status, 0, r)
        self.assertIn("Repository %s: verified" % k.YUM7, r.stderr)
        self.assertIn("Repository %s: verified" % k.APT22, r.stderr)
        self.assertNotIn("failed", r.stderr)
        self.assertNotIn(".rpm", r.stdout)
        self.assertNotIn(".deb", r.stdout)

    def test_corrupted_and_missing_files_are_listed_sorted(self):
        with open(self.local(k.YUM7, "Packages/gamma-0.9-3.noarch.rpm"), "r+b") as f:
            f.truncate(10)
        os.remove(self.local(k.YUM7, "Packages/beta-2.0-1.x86_64.rpm"))
        r = self.verify()
        # The report is printed in full, and the status tells scripts the check failed.
        self.assertEqual(r.status, k.FAILURE, r)
        self.assertIn("verification failed: 2 file(s) did not verify", r.stderr)
        self.assertNotIn("Error:", r.stderr)
        self.assertNotIn("Usage:", r.stderr)
        self.assertIn("Failed to verify Packages/gamma-0.9-3.noarch.rpm: digest mismatch: expected", r.stderr)
        self.assertIn("Failed to verify Packages/beta-2.0-1.x86_64.rpm", r.stderr)
        self.assertIn("Repository %s: failed" % k.YUM7, r.stderr)
        self.assertIn("Repository %s: verified" % k.APT22, r.stderr)
        listed = [l for l in r.stdout.splitlines() if l.startswith("Packages/")]
        self.assertEqual(listed, ["Packages/beta-2.0-1.x86_64.rpm", "Packages/gamma-0.9-3.noarch.rpm"])

    def test_metadata_files_that_differ_from_their_index_are_listed(self):
        # A package list of the same size but other content, as a half-published
        # tree leaves it; a compressed list missing; a yum package list cut short.
        lists = self.local(k.APT22, "dists/stable/main/binary-amd64")
        data = k.read_bytes(os.path.join(lists, "Packages"))
        with open(os.path.join(lists, "Packages"), "wb") as f:
            f.write(data.replace(b"Package: alpha", b"Package: alpho", 1))
        os.remove(os.path.join(lists, "Packages.gz"))
        primary = [f for f in os.listdir(self.local(k.YUM7, "repodata")) if f.endswith("-primary.xml.gz")][0]
        size = os.path.getsize(self.local(k.YUM7, "repodata/" + primary))
        with open(self.local(k.YUM7, "repodata/" + primary), "r+b") as f:
            f.truncate(10)
        r = self.verify()
        self.assertEqual(r.status, k.FAILURE, r)
        self.assertIn("verification failed: 3 file(s) did not verify", r.stderr)
        self.assertIn("Failed to verify dists/stable/main/binary-amd64/Packages: digest mismatch: expected", r.stderr)
        self.assertIn("Failed to verify dists/stable/main/binary-amd64/Packages.gz: open ", r.stderr)
        self.assertIn("Failed to verify repodata/%s: size mismatch: listed with %d bytes, found 10" % (primary, size),
                      r.stderr)
        self.assertIn("Repository %s: failed" % k.YUM7, r.stderr)
        self.assertIn("Repository %s: failed" % k.APT22, r.stderr)
        self.assertEqual(r.stdout.splitlines(), ["dists/stable/main/binary-amd64/Packages",
                                                 "dists/stable/main/binary-amd64/Packages.gz",
                                                 "repodata/" + primary])

    def test_latest_checks_only_the_newest_packages(self):
        os.remove(self.local(k.YUM7, "Packages/alpha-1.0-1.noarch.rpm"))
        with open(self.local(k.APT22, "pool/main/alpha_1.0-1_all.deb"), "ab") as f:
            f.write(b"x")
        r = self.verify("--latest")
        self.assertEqual(r.status, 0, r)
        self.assertIn("Repository %s: verified" % k.YUM7, r.stderr)
        self.assertIn("Repository %s: verified" % k.APT22, r.stderr)
        r = self.verify()
        self.assertEqual(r.status, k.FAILURE, r)
        self.assertIn("Repository %s: failed" % k.YUM7, r.stderr)
        self.assertIn("Repository %s: failed" % k.APT22, r.stderr)

    def test_repository_selection(self):
        r = self.verify("-t", "apt")
        self.assertEqual(r.status, 0, r)
        self.assertIn("Verifying 1/1 %s" % k.APT22, r.stderr)
        self.assertNotIn(k.YUM7, r.stderr)
        r = self.verify("-r", k.YUM7, "-t", "apt")
        self.assertEqual(r.status, 0, r)
        self.assertIn("Verifying 1/1 %s" % k.YUM7, r.stderr)
        r = self.verify("-r", "qor/shipped-main/legacy-1.0-x64_redhat_linux_7-rpm")
        self.assertEqual(r.status, k.FAILURE, r)
        self.assertIn("invalid repository type rpm", r.stdout)
        r = self.verify("-r", "qor/nothing-here-1.0-x64_redhat_linux_7-yum")
        self.assertEqual(r.status, k.FAILURE, r)

    def test_an_interrupt_ends_with_status_1_and_no_report(self):
        # A package file that is a pipe: the check reads it as slowly as the
        # test writes, so the interrupt lands while it runs.
        fifo = self.local(k.YUM7, "Packages/alpha-1.1-1.noarch.rpm")
        os.remove(fifo)
        os.mkfifo(fifo)
        p = k.popen(["verify", "-p", self.home.mirror, "-r", k.YUM7, "-t", "yum", "--workers", "1"], self.home)
        stop = threading.Event()

        def feed():
            with open(fifo, "wb", buffering=0) as w:
                while not stop.is_set() and p.poll() is None:
                    try:
                        w.write(b"x" * 16)
                    except BrokenPipeError:
                        return
                    time.sleep(0.05)

        t = threading.Thread(target=feed)
        t.start()
        try:
            time.sleep(1.0)
            p.send_signal(signal.SIGINT)
            out, err = p.communicate(timeout=30)
        finally:
            stop.set()
            if p.poll() is None:
                p.kill()
                p.wait()
            t.join(timeout=10)
        err = err.decode(errors="replace")
        self.assertEqual(p.returncode, 1, err)
        self.assertIn("Received signal interrupt; aborting", err)
        self.assertIn("Verify interrupted by signal", err)
        self.assertNotIn("Repository %s:" % k.YUM7, err)


if __name__ == "__main__":
    unittest.main()
