#!/usr/bin/env python3
# needs: upstream
"""mirror, mirror diff and mirror package against the test upstream: what
lands in the mirror tree, what a second run fetches, removal of superseded
packages, failures that keep the previous metadata, and interrupts."""

import os
import re
import signal
import time
import unittest

import kavrel_e2e as k


def package_requests(lines):
    return [l for l in lines if re.search(r'"GET \S+\.(rpm|deb) ', l)]


class Mirror(k.Suite):
    def assertMirrored(self, repo_dir, repo_path):
        """Every package and index file of the served repository is in the mirror, byte for byte."""
        for dp, _, fs in os.walk(repo_dir):
            for f in fs:
                src = os.path.join(dp, f)
                rel = os.path.relpath(src, repo_dir)
                if not rel.startswith(("Packages/", "pool/", "repodata/", "dists/")):
                    continue  # not named by the metadata (primary.odd, README)
                self.assertEqual(k.read_bytes(os.path.join(self.local(repo_path), rel)), k.read_bytes(src), rel)
        self.assertNoLeftovers()

    def test_all_repositories_then_a_second_run_fetches_no_package(self):
        r = self.mirror(self.up.args("--workers", "4"))
        self.assertEqual(r.status, 0, r)
        for path in (k.YUM7, k.YUM8, k.APT22, k.DOCKER7):
            self.assertMirrored(self.up.repo_dir(path), path)
        self.assertIn("skipping %s due to invalid repository type rpm" % k.UNSUPPORTED7, r.stderr)
        self.assertRegex(r.stderr, r"Mirroring 1/\d+ " + re.escape(sorted(self.up.entitled)[0]))
        self.assertFalse(os.path.exists(self.local(k.UNSUPPORTED7)))

        before = len(self.up.access_log_lines())
        r = self.mirror(self.up.args())
        self.assertEqual(r.status, 0, r)
        again = self.up.access_log_lines()[before:]
        self.assertEqual(package_requests(again), [])
        self.assertEqual([l for l in again if "primary.xml" in l or "/Packages" in l], [])

    def test_named_repositories_types_and_platforms(self):
        r = self.mirror(self.up.args("-r", k.YUM8, "-t", "yum"))
        self.assertEqual(r.status, 0, r)
        self.assertEqual(sorted(os.listdir(os.path.join(self.home.mirror, "qor"))), ["shipped-main"])
        self.assertMirrored(self.up.repo_dir(k.YUM8), k.YUM8)

        r = self.mirror(self.up.args("-r", k.YUM8))
        self.assertEqual(r.status, k.FAILURE, r)
        self.assertIn("Please specify repository type with -t yum or -t apt", r.stdout + r.stderr)
        r = self.mirror(self.up.args("-r", k.YUM8, "-t", "rpm"))
        self.assertEqual(r.status, k.FAILURE, r)
        self.assertIn("invalid repository type rpm", r.stdout + r.stderr)

        home = k.TempHome(self)
        r = self.mirror(self.up.args("-t", "apt"), home=home)
        self.assertEqual(r.status, 0, r)
        self.assertEqual(os.listdir(os.path.join(home.mirror, "qor")), ["release-main"])
        home = k.TempHome(self)
        r = self.mirror(self.up.args("--platform", "x64-redhat-linux-8"), home=home)
        self.assertEqual(r.status, 0, r)
        self.assertTrue(os.path.exists(os.path.join(home.mirror, k.YUM8, "repodata", "repomd.xml")))
        self.assertFalse(os.path.exists(os.path.join(home.mirror, k.YUM7)))

    def test_latest_remove_old_removes_exactly_the_superseded_files(self):
        with self.up.variant() as v:
            self.mirrored_variant(v, [k.YUM7, k.APT22])
            self.up.add_rpm(k.YUM7, "alpha", "1.2", root=v.root)
            self.up.add_deb(k.APT22, "alpha", "1.2-1", root=v.root)
            before = set(os.path.relpath(os.path.join(dp, f), self.home.mirror)
                         for dp, _, fs in os.walk(self.home.mirror) for f in fs)
            r = self.mirror(v.args("--latest", "--remove-old"))
            self.assertEqual(r.status, 0, r)
            after = set(os.path.relpath(os.path.join(dp, f), self.home.mirror)
                        for dp, _, fs in os.walk(self.home.mirror) for f in fs)
            removed = sorted(before - after)
            self.assertEqual(removed, sorted([
                os.path.join(k.YUM7, "Packages", "alpha-1.0-1.noarch.rpm"),
                os.path.join(k.YUM7, "Packages", "alpha-1.1-1.noarch.rpm"),
                os.path.join(k.APT22, "pool", "main", "alpha_1.0-1_all.deb"),
                os.path.join(k.APT22, "pool", "main", "alpha_1.1-1_all.deb"),
            ]) + [p for p in removed if "repodata" in p or "dists" in p])
            self.assertTrue(os.path.exists(self.local(k.YUM7, "Packages/alpha-1.2-1.noarch.rpm")))
            self.assertTrue(os.path.exists(self.local(k.YUM7, "Packages/beta-2.0-1.x86_64.rpm")))
            self.assertTrue(os.path.exists(self.local(k.YUM7, "Packages/beta-2.0-1.aarch64.rpm")))
            self.assertTrue(os.path.exists(self.local(k.APT22, "pool/main/alpha_1.2-1_all.deb")))
            self.assertNoLeftovers()

    def test_diff_before_and_after_an_update_leaves_the_tree_alone(self):
        with self.up.variant() as v:
            v.entitle([k.YUM7])
            v.copy_repo(k.YUM7)
            r = self.run_k("mirror", "diff", *v.args(), "-p", self.home.mirror)
            self.assertEqual(r.status, 0, r)
            lines = r.stdout.splitlines()
            self.assertEqual(lines[0], "Repository %s: new packages found" % k.YUM7)
            self.assertEqual(sorted(lines[1:]), sorted("New package: " + os.path.basename(f)
                                                       for f in self.up.repo(k.YUM7)["files"]))
            self.assertNoLeftovers()
            self.assertFalse(os.path.exists(self.local(k.YUM7, "repodata/repomd.xml")))

            self.assertEqual(self.mirror(v.args()).status, 0)
            tree = k.tree(self.home.mirror)
            r = self.run_k("mirror", "diff", *v.args("-r", k.YUM7, "-t", "yum"), "-p", self.home.mirror)
            self.assertEqual(r.status, 0, r)
            self.assertEqual(r.stdout.splitlines(), ["Repository %s: no new packages found" % k.YUM7])

            self.up.add_rpm(k.YUM7, "zeta", "1.0", root=v.root)
            r = self.run_k("mirror", "diff", *v.args(), "-p", self.home.mirror)
            self.assertEqual(r.status, 0, r)
            self.assertEqual(r.stdout.splitlines(), ["Repository %s: new packages found" % k.YUM7,
                                                     "New package: zeta-1.0-1.noarch.rpm"])
            self.assertEqual(k.tree(self.home.mirror), tree)

    def test_single_packages_from_the_first_repository_that_holds_them(self):
        r = self.run_k("mirror", "package", "delta", "nosuch", *self.up.args("-t", "yum"), "-p", self.home.mirror)
        self.assertEqual(r.status, 0, r)
        self.assertIn("Found delta", r.stderr)
        self.assertIn("Could not find nosuch", r.stderr)
        self.assertTrue(os.path.exists(self.local(k.YUM8, "Packages/delta-1.0-1.noarch.rpm")))
        self.assertNoLeftovers()
        # The search stopped in the first repository holding delta.
        self.assertFalse(os.path.exists(self.local(k.YUM8, "Packages/epsilon-3.0-2.noarch.rpm")))

        r = self.run_k("mirror", "package", "-r", k.YUM7, "-r", k.YUM8, "-t", "yum", "--latest", "alpha",
                       *self.up.args(), "-p", self.home.mirror)
        self.assertEqual(r.status, 0, r)
        self.assertTrue(os.path.exists(self.local(k.YUM7, "Packages/alpha-1.1-1.noarch.rpm")))
        self.assertFalse(os.path.exists(self.local(k.YUM7, "Packages/alpha-1.0-1.noarch.rpm")))

    def test_a_corrupt_package_fails_the_run_and_keeps_the_previous_metadata(self):
        with self.up.variant() as v:
            v.entitle([k.YUM7])
            d = v.copy_repo(k.YUM7)
            self.assertEqual(self.mirror(v.args()).status, 0)
            index = k.read_bytes(self.local(k.YUM7, "repodata/repomd.xml"))
            self.up.add_rpm(k.YUM7, "good", "1.0", regenerate=False, root=v.root)
            bad = self.up.add_rpm(k.YUM7, "bad", "1.0", root=v.root)[0]
            with open(bad, "r+b") as f:  # same size, other bytes than the metadata's digest
                f.seek(-1, os.SEEK_END)
                last = f.read(1)
                f.seek(-1, os.SEEK_END)
                f.write(bytes([last[0] ^ 0xFF]))
            r = self.mirror(v.args("--workers", "2"))
            self.assertEqual(r.status, k.FAILURE, r)
            self.assertIn("Download of Packages/bad-1.0-1.noarch.rpm failed: digest mismatch", r.stderr)
            self.assertEqual(k.read_bytes(self.local(k.YUM7, "repodata/repomd.xml")), index)
            self.assertTrue(os.path.exists(self.local(k.YUM7, "Packages/good-1.0-1.noarch.rpm")))
            self.assertFalse(os.path.exists(self.local(k.YUM7, "Packages/bad-1.0-1.noarch.rpm")))
            self.assertNoLeftovers()
            del d

    def test_a_500_answer_fails_the_run_and_keeps_the_previous_metadata(self):
        with self.up.variant() as v:
            self.mirrored_variant(v, [k.APT22])
            index = k.read_bytes(self.local(k.APT22, "dists/stable/Release"))
            self.up.add_deb(k.APT22, "omega", "1.0-1", root=v.root)
            with self.up.fail500("t/%s/%s/pool/main/omega_1.0-1_all.deb" % (v.name, k.APT22)):
                r = self.mirror(v.args())
            self.assertEqual(r.status, k.FAILURE, r)
            self.assertIn("500", r.stdout + r.stderr)
            self.assertEqual(k.read_bytes(self.local(k.APT22, "dists/stable/Release")), index)
            self.assertNoLeftovers()
            r = self.mirror(v.args())
            self.assertEqual(r.status, 0, r)
            self.assertTrue(os.path.exists(self.local(k.APT22, "pool/main/omega_1.0-1_all.deb")))

    def test_an_interrupt_stops_the_run_and_the_next_run_completes(self):
        with self.up.variant() as v:
            self.mirrored_variant(v, [k.YUM7])
            index = k.read_bytes(self.local(k.YUM7, "repodata/repomd.xml"))
            self.up.add_rpm(k.YUM7, "huge", "1.0", size=3 << 20, root=v.root)
            p = k.popen(["mirror", "--url", v.slow_url, *self.up.pem_args(), "-p", self.home.mirror], self.home)
            try:
                deadline = time.time() + 60
                staged = os.path.join(self.local(k.YUM7), "Packages")
                while time.time() < deadline and not any(f.startswith(".huge-1.0-1.noarch.rpm.kavrel-tmp.")
                                                         for f in os.listdir(staged)):
                    time.sleep(0.05)
                time.sleep(0.3)
            finally:
                status, err = k.stop(p, signal.SIGINT)
            self.assertEqual(status, 1, err)
            self.assertIn("Received signal interrupt; aborting", err)
            self.assertIn("Mirror interrupted by signal", err)
            self.assertEqual(k.read_bytes(self.local(k.YUM7, "repodata/repomd.xml")), index)
            self.assertFalse(os.path.exists(self.local(k.YUM7, "Packages/huge-1.0-1.noarch.rpm")))
            self.assertNoLeftovers()

            r = self.mirror(v.args())
            self.assertEqual(r.status, 0, r)
            self.assertMirrored(v.repo_dir(k.YUM7), k.YUM7)


if __name__ == "__main__":
    unittest.main()
