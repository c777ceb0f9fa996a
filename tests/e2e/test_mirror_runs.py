#!/usr/bin/env python3
# needs: upstream
"""Whole mirror runs against the test upstream: a first mirror killed and
interrupted half-way is completed by a run that fetches only what is
missing (counted in nginx's access log), broken repositories do not stop
the others, every run ends with a summary, and --report writes the run's
JSON record also when the run fails or is interrupted."""

import json
import os
import re
import signal
import time
import unittest

import kavrel_e2e as k


class MirrorRuns(k.Suite):
    def setUp(self):
        super().setUp()
        self.report = os.path.join(self.home.root, "reports", "last-run.json")

    def read_report(self):
        with open(self.report) as f:
            return json.load(f)

    def package_requests(self, since, variant):
        """Base names of the package files requested from variant after line since of the access log."""
        prefix = "/t/%s/" % variant.name
        out = []
        for line in self.up.access_log_lines()[since:]:
            m = re.search(r'"GET (\S+\.(?:rpm|deb)) ', line)
            if m and prefix in m.group(1):
                out.append(os.path.basename(m.group(1)))
        return sorted(out)

    def placed(self, repo, names):
        """Those of names whose final file is in the mirror."""
        return sorted(n for n in names if os.path.exists(self.local(repo, "Packages/" + n)))

    def run_until(self, args, done, sig):
        """Starts a mirror, sends sig once done() holds, and returns (status, stderr)."""
        p = k.popen(["mirror", *args, "-p", self.home.mirror], self.home)
        try:
            deadline = time.time() + 120
            while time.time() < deadline and not done() and p.poll() is None:
                time.sleep(0.02)
            self.assertIsNone(p.poll(), "the run ended before it could be stopped")
        finally:
            status, err = k.stop(p, sig)
        return status, err

    def test_a_first_mirror_stopped_twice_is_completed_fetching_only_what_is_missing(self):
        with self.up.variant() as v:
            v.entitle([k.YUM7])
            v.copy_repo(k.YUM7)
            extra = [{"name": "bulk%02d" % i, "version": "1.0", "size": 48 << 10} for i in range(14)]
            k.build_rpms(self.up.workdir, os.path.join(v.repo_dir(k.YUM7), "Packages"), extra)
            k.regenerate_yum(v.repo_dir(k.YUM7))
            names = sorted(os.listdir(os.path.join(v.repo_dir(k.YUM7), "Packages")))
            slow = ["--url", v.slow_url, *self.up.pem_args(), "--workers", "2"]

            # Killed with a few packages in place: nothing commits an index.
            status, _ = self.run_until(slow, lambda: len(self.placed(k.YUM7, names)) >= 3, signal.SIGKILL)
            self.assertEqual(status, -signal.SIGKILL)
            self.assertFalse(os.path.exists(self.local(k.YUM7, "repodata/repomd.xml")))
            after_kill = self.placed(k.YUM7, names)

            # Interrupted after a few more: the report says so.
            status, err = self.run_until(slow + ["--report", self.report],
                                         lambda: len(self.placed(k.YUM7, names)) >= len(after_kill) + 3,
                                         signal.SIGINT)
            self.assertEqual(status, 1, err)
            self.assertIn("Mirror interrupted by signal", err)
            report = self.read_report()
            self.assertEqual(report["status"], 1)
            self.assertEqual([r["status"] for r in report["repositories"]], ["interrupted"])
            self.assertGreaterEqual(report["repositories"][0]["packages"], 3)
            self.assertFalse(os.path.exists(self.local(k.YUM7, "repodata/repomd.xml")))
            on_disk = self.placed(k.YUM7, names)
            self.assertLess(len(on_disk), len(names))

            before = len(self.up.access_log_lines())
            r = self.mirror(v.args("--report", self.report))
            self.assertEqual(r.status, 0, r)
            self.assertEqual(self.package_requests(before, v), sorted(set(names) - set(on_disk)))
            for n in names:
                self.assertEqual(k.read_bytes(self.local(k.YUM7, "Packages/" + n)),
                                 k.read_bytes(os.path.join(v.repo_dir(k.YUM7), "Packages", n)), n)
            self.assertNoLeftovers()
            report = self.read_report()
            self.assertEqual(report["status"], 0)
            self.assertEqual(report["repositories"][0]["packages"], len(names) - len(on_disk))
            self.assertEqual(report["repositories"][0]["kept"], len(on_disk))

    def test_broken_repositories_do_not_stop_the_others(self):
        with self.up.variant() as v:
            # Mirrored in path order: apt, base (yum 7), extras (yum 8).
            repos = [k.APT22, k.YUM7, k.YUM8]
            self.mirrored_variant(v, repos)
            release = k.read_bytes(self.local(k.APT22, "dists/stable/Release"))
            repomd7 = k.read_bytes(self.local(k.YUM7, "repodata/repomd.xml"))
            self.up.add_deb(k.APT22, "omega", "1.0-1", root=v.root)
            self.up.add_rpm(k.YUM7, "omega", "1.0", root=v.root)
            self.up.add_rpm(k.YUM8, "omega", "1.0", size=3000, root=v.root)
            # A package list that is not what the index says, and an index answering 500.
            v.write(os.path.join(k.APT22, "dists/stable/main/binary-amd64/Packages"), "Package: broken\n")
            with self.up.fail500("t/%s/%s/repodata/repomd.xml" % (v.name, k.YUM7)):
                r = self.mirror(v.args("--report", self.report))
            self.assertEqual(r.status, k.FAILURE, r)
            self.assertIn("2 of 3 repositories failed", r.stdout)
            for p in (k.APT22, k.YUM7):
                self.assertRegex(r.stderr, "Repository %s failed: \\S" % re.escape(p))
            self.assertRegex(r.stderr, re.escape(k.YUM8) + r": 1 packages, \d+\.\d\d KiB fetched in \d+\.\d s, 0 failed")
            self.assertRegex(r.stderr, r"Total: 3 repositories \(2 failed\), 1 packages, .* fetched in \d+\.\d s, 0 failed")
            self.assertIn("Mirroring 3/3 " + k.YUM8, r.stderr)
            self.assertNotIn("Done", r.stderr)
            # The broken ones keep their previous state; the last one is up to date.
            self.assertEqual(k.read_bytes(self.local(k.APT22, "dists/stable/Release")), release)
            self.assertEqual(k.read_bytes(self.local(k.YUM7, "repodata/repomd.xml")), repomd7)
            self.assertTrue(os.path.exists(self.local(k.YUM8, "Packages/omega-1.0-1.noarch.rpm")))
            self.assertEqual(k.read_bytes(self.local(k.YUM8, "repodata/repomd.xml")),
                             k.read_bytes(os.path.join(v.repo_dir(k.YUM8), "repodata/repomd.xml")))
            self.assertNoLeftovers()

            report = self.read_report()
            self.assertEqual(report["status"], 255)
            self.assertEqual(report["error"], "2 of 3 repositories failed")
            self.assertRegex(report["start"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
            self.assertLessEqual(report["start"], report["end"])
            self.assertEqual([(x["path"], x["type"], x["status"]) for x in report["repositories"]],
                             [(k.APT22, "apt", "failed"), (k.YUM7, "yum", "failed"), (k.YUM8, "yum", "ok")])
            self.assertIn("500", report["repositories"][1]["error"])
            self.assertIsNone(report["repositories"][2]["error"])
            omega8 = os.path.getsize(os.path.join(v.repo_dir(k.YUM8), "Packages/omega-1.0-1.noarch.rpm"))
            self.assertEqual(report["repositories"][2]["packages"], 1)
            self.assertEqual(report["repositories"][2]["bytes"], omega8)
            self.assertEqual(report["totals"]["repositories"], 3)
            self.assertEqual(report["totals"]["failed_repositories"], 2)
            self.assertEqual(report["totals"]["bytes"], omega8)

            # Named repositories go on the same way; one failure is reported as it is.
            with self.up.fail500("t/%s/%s/repodata/repomd.xml" % (v.name, k.YUM7)):
                r = self.mirror(v.args("-r", k.YUM7, "-r", k.YUM8, "-t", "yum"))
            self.assertEqual(r.status, k.FAILURE, r)
            self.assertIn("500", r.stdout)
            self.assertNotIn("repositories failed", r.stdout)
            self.assertRegex(r.stderr, "Repository %s failed: " % re.escape(k.YUM7))
            self.assertIn(k.YUM8 + ": 0 packages, 0 B fetched", r.stderr)

            k.regenerate_apt(v.repo_dir(k.APT22))
            r = self.mirror(v.args("--report", self.report))
            self.assertEqual(r.status, 0, r)
            self.assertIn("Total: 3 repositories (0 failed), 2 packages", r.stderr)
            self.assertEqual(self.read_report()["status"], 0)
            self.assertIsNone(self.read_report()["error"])
            self.assertTrue(os.path.exists(self.local(k.APT22, "pool/main/omega_1.0-1_all.deb")))
            self.assertTrue(os.path.exists(self.local(k.YUM7, "Packages/omega-1.0-1.noarch.rpm")))

    def test_a_run_that_fails_before_any_repository_still_writes_its_report(self):
        with self.up.variant() as v:
            v.entitle([k.YUM7])
            with self.up.fail500("t/%s/entitlements.json" % v.name):
                r = self.mirror(v.args("--report", self.report))
            self.assertEqual(r.status, k.FAILURE, r)
            report = self.read_report()
            self.assertEqual(report["status"], 255)
            self.assertEqual(report["repositories"], [])
            self.assertIn("500", report["error"])


if __name__ == "__main__":
    unittest.main()
