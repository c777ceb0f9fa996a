#!/usr/bin/env python3
# needs: upstream
"""The network as it really fails, between the binary and the real upstream:
connections reset and transfers stalled by a fault proxy, bodies and
documents without end, a rate limit held over a long transfer, and a
hostile upstream or proxy that must not reach the log or the terminal."""

import base64
import os
import time
import unittest

import faultproxy
import kavrel_e2e as k

class Network(k.Suite):
    def proxy(self, **kw):
        p = faultproxy.FaultProxy(self.up.port, **kw)
        self.addCleanup(p.close)
        return p

    def access_lines(self, fragment):
        return [l for l in self.up.access_log_lines() if fragment in l]

    def test_a_reset_package_is_retried_and_resumed(self):
        with self.up.variant() as v:
            self.mirrored_variant(v, [k.YUM7])
            self.up.add_rpm(k.YUM7, "huge", "1.0", size=2 << 20, root=v.root)
            proxy = self.proxy()
            proxy.reset_once(after=1 << 20)  # metadata is a few kilobytes: the reset falls inside the package
            r = self.mirror(["--url", proxy.url(v.url), *self.up.pem_args()])
            self.assertEqual(r.status, 0, r)
            self.assertEqual(proxy.resets, 1)
            self.assertRegex(r.stderr, r"huge-1\.0-1\.noarch\.rpm: .*; retry 1 of 3 in \d+\.\d s")
            rel = "Packages/huge-1.0-1.noarch.rpm"
            self.assertEqual(k.sha256_file(self.local(k.YUM7, rel)), k.sha256_file(v.repo_dir(k.YUM7) + "/" + rel))
            # The second request asked for the rest only.
            got = self.access_lines("/t/%s/%s/%s" % (v.name, k.YUM7, rel))
            self.assertEqual(len(got), 2, got)
            status, sent = got[1].split('" ')[1].split()[:2]
            self.assertEqual(status, "206", got)
            self.assertLess(int(sent), 2 << 20)
            self.assertNoLeftovers()

    def test_a_stall_ends_within_the_timeout_and_is_retried(self):
        cases = {
            # A body that stops half-way; a TLS handshake that never completes.
            "body": (1 << 20, "stalled: no data received for 2 s"),
            "handshake": (0, "stalled: no connection within 2 s"),
        }
        for name, (after, message) in cases.items():
            with self.subTest(name), self.up.variant() as v:
                home = k.TempHome(self)
                v.entitle([k.YUM7])
                v.copy_repo(k.YUM7)
                self.up.add_rpm(k.YUM7, "huge", "1.0", size=2 << 20, root=v.root)
                proxy = self.proxy()
                proxy.stall_once(after=after, seconds=120)
                start = time.monotonic()
                r = k.run(["mirror", "--url", proxy.url(v.url), *self.up.pem_args(), "--timeout", "2",
                           "-p", home.mirror], home, timeout=100)
                took = time.monotonic() - start
                self.assertEqual(r.status, 0, r)
                self.assertEqual(proxy.stalls, 1)
                self.assertIn(message, r.stderr)
                self.assertIn("retry 1 of 3", r.stderr)
                # Two seconds of silence, the speed window of the HTTP layer and a retry wait.
                self.assertLess(took, 30, r)
                rel = "Packages/huge-1.0-1.noarch.rpm"
                self.assertEqual(k.sha256_file(os.path.join(home.mirror, k.YUM7, rel)),
                                 k.sha256_file(v.repo_dir(k.YUM7) + "/" + rel))

    def test_endless_bodies_and_documents_are_cut_at_their_bounds(self):
        def endless_package(v):
            made = self.up.add_rpm(k.YUM7, "endless", "1.0", size=4096, root=v.root)[0]
            listed = os.path.getsize(made)
            k.sparse(made, 8 << 30)  # far more than the index lists
            return "received more than the listed %d bytes" % listed

        def endless_index(v):
            k.sparse(os.path.join(v.repo_dir(k.YUM7), "repodata", "repomd.xml"), 300 << 20)
            return "repomd.xml: index larger than %d bytes" % (256 << 20)

        def endless_entitlements(v):
            k.sparse(os.path.join(v.root, "entitlements.json"), 20 << 20)
            return "/entitlements.json: document larger than %d bytes" % (16 << 20)

        for make in (endless_package, endless_index, endless_entitlements):
            with self.subTest(make.__name__), self.up.variant() as v:
                home = k.TempHome(self)
                self.mirrored_variant(v, [k.YUM7], home=home)
                before = k.tree(home.mirror)
                message = make(v)
                status, out, err, peak, took = k.run_measured(["mirror", *v.args(), "-p", home.mirror], home)
                self.assertEqual(status, k.FAILURE, out + err)
                self.assertIn(message, out + err)
                self.assertLess(peak, 128 << 20, "peak RSS %d MiB" % (peak >> 20))
                self.assertLess(took, 60)
                self.assertEqual(k.tree(home.mirror), before)

    def test_limit_rate_holds_over_ten_seconds(self):
        rate = 200 << 10
        with self.up.variant() as v:
            v.entitle([k.YUM7])
            v.copy_repo(k.YUM7)
            for i in range(4):
                self.up.add_rpm(k.YUM7, "paced%d" % i, "1.0", size=512 << 10, regenerate=(i == 3), root=v.root)
            status, out, err, _, took = k.run_measured(
                ["mirror", *v.args(), "--limit-rate", "200K", "--workers", "4", "-p", self.home.mirror], self.home)
            self.assertEqual(status, 0, out + err)
            fetched = sum(len(b) for b in k.tree(self.home.mirror).values())
            self.assertGreater(fetched, 2 << 20)
            self.assertGreater(took, 9)
            achieved = fetched / took
            self.assertLess(achieved, rate * 1.1, "%.0f bytes/s over %.1f s" % (achieved, took))
            self.assertGreater(achieved, rate * 0.9, "%.0f bytes/s over %.1f s" % (achieved, took))

    def test_no_secret_in_the_log_with_every_debug_flag(self):
        proxy = self.proxy(connect=True)
        secret = "pr0xy-s3cret"
        log = os.path.join(self.home.root, "debug.log")
        env = {"HTTPS_PROXY": "http://kuser:%s@127.0.0.1:%d" % (secret, proxy.port)}
        r = k.run(["list", "remote", "repos", *self.up.args(), "-p", self.home.mirror, "-d", "--httpdebug",
                   "--log-file", log], self.home, env=env)
        self.assertEqual(r.status, 0, r)
        self.assertEqual(len(proxy.connect_heads), 1)
        self.assertIn("Proxy-Authorization: Basic", proxy.connect_heads[0])  # the proxy did get it
        text = r.stdout + r.stderr + k.read_bytes(log).decode(errors="replace")
        self.assertIn("Proxy-Authorization: [hidden]", text)
        self.assertIn("GET /entitlements.json", text)
        key = k.read_bytes(self.up.pki["cert"]).decode().split("PRIVATE KEY-----")[1]
        for s in [secret, base64.b64encode(("kuser:" + secret).encode()).decode()] + key.split()[1:-1]:
            self.assertNotIn(s, text)

    def test_upstream_text_cannot_drive_the_terminal_or_forge_lines(self):
        with self.up.variant() as v:
            evil = "qor/a\x1b[2J\nDone/x\x9b31m-1.0-x64_redhat_linux_7-yum"
            v.entitle([k.YUM7, evil])
            r = self.run_k("list", "remote", "repos", *v.args(), "-p", self.home.mirror)
            self.assertEqual(r.status, 0, r)
            self.assertNotIn("\x1b", r.stdout)
            self.assertNotIn("\x9b", r.stdout)
            self.assertIn("qor/a\\x1b[2J\\nDone/x\\u009b31m-1.0-x64_redhat_linux_7-yum\n", r.stdout)
            self.assertEqual(len(r.stdout.splitlines()), 2, r)

            # A mirror run names the repository in its progress, its log and its errors.
            log = os.path.join(self.home.root, "run.log")
            r = self.run_k("mirror", *v.args(), "-p", self.home.mirror, "--log-file", log, "-d")
            text = r.stdout + r.stderr + k.read_bytes(log).decode(errors="replace")
            # A line break inside a record is followed by a tab: it starts no record of its own.
            self.assertIn("Mirroring 1/2 qor/a\\x1b[2J\n\tDone/x\\u009b31m", text, r)
            self.assertNotIn("\x1b", text)
            self.assertNotIn("\x9b", text)
            self.assertFalse([l for l in text.splitlines() if l.startswith("Done/x")], text)


if __name__ == "__main__":
    unittest.main()
