#!/usr/bin/env python3
# needs: upstream
"""Runs that share a mirror folder: a second writer is refused at once while
the first completes, --wait-lock waits for it, a killed holder leaves no lock
behind. How runs stop: SIGTERM and SIGHUP like an interrupt, and an interrupt
during the entitlements download."""

import contextlib
import os
import signal
import time
import unittest

import kavrel_e2e as k

LOCK = k.LOCK_FILE
HUGE = "huge-1.0-1.noarch.rpm"


def files(root):
    """Every file below root, relative."""
    return sorted(os.path.relpath(os.path.join(dp, f), root) for dp, _, fs in os.walk(root) for f in fs)


class Lock(k.Suite):
    @contextlib.contextmanager
    def busy_run(self, size, *more):
        """A variant mirrored once, then a new package of size bytes and a
        mirror run over the rate-limited URL, yielded once it is staging
        that package. Killed afterwards if still running."""
        with self.up.variant() as v:
            self.mirrored_variant(v, [k.YUM7])
            self.committed = files(self.home.mirror)
            self.up.add_rpm(k.YUM7, "huge", "1.0", size=size, root=v.root)
            p = k.popen(["mirror", "--url", v.slow_url, *self.up.pem_args(), "-p", self.home.mirror, *more],
                        self.home)
            try:
                staged = self.local(k.YUM7, "Packages")
                deadline = time.time() + 60
                while time.time() < deadline and p.poll() is None and not any(
                        "huge-1.0" in f for f in os.listdir(staged)):
                    time.sleep(0.05)
                self.assertIsNone(p.poll(), "the first run ended before it staged the package")
                yield v, p
            finally:
                if p.poll() is None:
                    p.kill()
                    p.communicate(timeout=60)

    def fast_requests(self, v):
        """The access log lines of requests to the variant's unthrottled URL."""
        return [l for l in self.up.access_log_lines() if '"GET /t/%s/' % v.name in l]

    def test_a_second_writer_is_refused_while_the_first_completes(self):
        with self.busy_run(640 << 10) as (v, first):
            busy = "mirror folder %s is in use by another kavrel run (process %d)" % (self.home.mirror, first.pid)
            before = len(self.fast_requests(v))
            for args in (["mirror"], ["mirror", "diff"], ["mirror", "package", "alpha"], ["list", "remote", "repos"],
                         ["list", "remote", "platforms"]):
                with self.subTest(args=args):
                    r = self.run_k(*args, *v.args("-p", self.home.mirror))
                    self.assertEqual(r.status, k.FAILURE, r)
                    self.assertEqual(r.stdout, busy + "\n")
                    self.assertIn("Error: " + busy, r.stderr)
                    self.assertIn("wait for it to finish, or pass --wait-lock SECONDS to wait for it", r.stderr)
            # Readers are kept out too: the tree is changing under them.
            for args in (["verify"], ["list", "local", "repos"]):
                with self.subTest(args=args):
                    r = self.run_k(*args, "-p", self.home.mirror)
                    self.assertEqual(r.status, k.FAILURE, r)
                    self.assertEqual(r.stdout, busy + "\n")
            self.assertEqual(len(self.fast_requests(v)), before, "a refused run made requests")

            # A writer that may wait runs once the first is done.
            waiter = k.popen(["mirror", *v.args("-p", self.home.mirror, "--wait-lock", "300")], self.home)
            try:
                out, err = first.communicate(timeout=120)
                self.assertEqual(first.returncode, 0, err.decode(errors="replace"))
                out, err = waiter.communicate(timeout=120)
            finally:
                if waiter.poll() is None:
                    waiter.kill()
                    waiter.wait()
            err = err.decode(errors="replace")
            self.assertEqual(waiter.returncode, 0, err)
            self.assertIn(busy + "; waiting up to 300 seconds", err)
            self.assertEqual(k.read_bytes(self.local(k.YUM7, "Packages/" + HUGE)),
                             k.read_bytes(os.path.join(v.repo_dir(k.YUM7), "Packages", HUGE)))
            self.assertEqual(self.run_k("verify", "-p", self.home.mirror).status, 0)

    def test_a_wait_that_runs_out_is_refused(self):
        with self.busy_run(3 << 20) as (v, first):
            r = self.run_k("list", "remote", "repos", *v.args("-p", self.home.mirror, "--wait-lock", "1"))
            self.assertEqual(r.status, k.FAILURE, r)
            self.assertIn("waiting up to 1 seconds", r.stderr)
            self.assertIn("is in use by another kavrel run (process %d)" % first.pid, r.stdout)
            self.assertNotIn("pass --wait-lock", r.stderr)
            r = self.run_k("mirror", *v.args("-p", self.home.mirror, "--wait-lock", "-1"))
            self.assertEqual(r.status, k.FAILURE, r)
            self.assertIn("--wait-lock must not be negative", r.stdout)

    def test_a_killed_holder_leaves_no_lock(self):
        with self.busy_run(3 << 20) as (v, first):
            first.kill()
            first.communicate(timeout=60)
            r = self.run_k("mirror", *v.args("-p", self.home.mirror))
            self.assertEqual(r.status, 0, r)
            self.assertTrue(os.path.exists(self.local(k.YUM7, "Packages/" + HUGE)))

    def test_terminate_and_hangup_stop_the_run_cleanly(self):
        for signo, name in ((signal.SIGTERM, "terminated"), (signal.SIGHUP, "hangup")):
            with self.subTest(signal=name), self.busy_run(3 << 20) as (v, p):
                index = k.read_bytes(self.local(k.YUM7, "repodata/repomd.xml"))
                status, err = k.stop(p, signo)
                self.assertEqual(status, 1, err)
                self.assertIn("Received signal %s; aborting" % name, err)
                self.assertIn("Mirror interrupted by signal", err)
                self.assertEqual(k.read_bytes(self.local(k.YUM7, "repodata/repomd.xml")), index)
                # Nothing but the files committed before and the lock file.
                self.assertIn(LOCK, self.committed)
                self.assertEqual(files(self.home.mirror), self.committed)
                r = self.run_k("mirror", *v.args("-p", self.home.mirror))
                self.assertEqual(r.status, 0, r)
                self.assertTrue(os.path.exists(self.local(k.YUM7, "Packages/" + HUGE)))
                self.assertEqual(self.run_k("verify", "-p", self.home.mirror).status, 0)
            self.home.remove()
            self.home = k.TempHome(self)

    def test_an_interrupt_during_the_entitlements_download_stops_the_run(self):
        with self.up.variant() as v:
            # A document that takes half a minute to arrive over the throttled URL.
            v.entitle([k.YUM7], extra={"padding": "x" * (2 << 20)})
            p = k.popen(["mirror", "--url", v.slow_url, *self.up.pem_args(), "-p", self.home.mirror], self.home)
            time.sleep(1.0)
            status, err = k.stop(p, signal.SIGINT, timeout=20)
            self.assertEqual(status, 1, err)
            self.assertIn("Received signal interrupt; aborting", err)
            self.assertIn("Mirror interrupted by signal", err)
            self.assertEqual(files(self.home.mirror), [LOCK])


if __name__ == "__main__":
    unittest.main()
