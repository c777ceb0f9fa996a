#!/usr/bin/env python3
# needs: upstream
"""list remote repos / list remote platforms against the real upstream:
credentials from PEM files, the deployment archive and the default files,
the platform filter, the local copies of the entitlement documents, and every
way the upstream or the credentials can be wrong."""

import json
import os
import shutil
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kavrel_e2e as k  # noqa: E402

MISSING_CREDENTIALS = ("please specify either --cacert and --cert or --deployment-data "
                       "to provide authentication information")
OLD_ENTITLEMENTS = b'{"old": "entitlements"}\n'
OLD_GROUPS = b'{"old": "location groups"}'


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RemoteListTest(k.Suite):
    def assert_ok(self, r):
        self.assertEqual(r.status, 0, r)

    def assert_fails(self, r, *fragments):
        """Status 255, standard output holds the message alone, and the
        message names every fragment."""
        self.assertEqual(r.status, k.FAILURE, r)
        lines = r.stdout.splitlines()
        self.assertEqual(len(lines), 1, r)
        for f in fragments:
            self.assertIn(f, lines[0], r)
        self.assertIn("Error: " + lines[0], r.stderr, r)

    def seed_mirror(self):
        """A mirror folder holding earlier copies of both documents."""
        os.makedirs(self.home.mirror, exist_ok=True)
        with open(os.path.join(self.home.mirror, "entitlements.json"), "wb") as f:
            f.write(OLD_ENTITLEMENTS)
        with open(os.path.join(self.home.mirror, "location_group_declarations.json"), "wb") as f:
            f.write(OLD_GROUPS)
        return k.tree(self.home.mirror)

    # -- success --------------------------------------------------------------

    def test_repos_with_pem_files_lists_sorted_paths_and_keeps_local_copies(self):
        r = self.run_k("list", "remote", "repos", *self.up.args("-p", self.home.mirror))
        self.assert_ok(r)
        self.assertEqual(r.stdout.splitlines(), sorted(self.up.entitled))

        ent = k.read_bytes(os.path.join(self.home.mirror, "entitlements.json"))
        want = {"repoRestrictionCode": self.up.restriction_code,
                "repoList": [{"repoPath": p} for p in [k.YUM7, k.YUM8, k.APT22, k.DOCKER7, k.UNSUPPORTED7]]}
        # Compact, the three known keys only (the served document has another), a final line feed.
        self.assertEqual(ent, (json.dumps(want, separators=(",", ":")) + "\n").encode())
        groups = k.read_bytes(os.path.join(self.home.mirror, "location_group_declarations.json"))
        self.assertEqual(groups, k.LOCATION_GROUPS)

    def test_platforms_with_the_archive_alone(self):
        r = self.run_k("list", "remote", "platforms", *self.up.url_args(), *self.up.zip_only_args(),
                       "-p", self.home.mirror)
        self.assert_ok(r)
        self.assertEqual(r.stdout.splitlines(), self.up.platforms)

    def test_every_credential_form(self):
        pki = self.up.pki
        forms = {
            "archive and CA file": self.up.zip_args(),
            "PKCS #1 key": ["--cacert", pki["ca"], "--cert", pki["cert_pkcs1"]],
            "EC key": ["--cacert", pki["ca"], "--cert", pki["cert_ec"]],
            "archive with CA only, client from file": ["--deployment-data", pki["zip_ca_only"], "--cert", pki["cert"]],
        }
        for name, creds in forms.items():
            with self.subTest(name):
                r = self.run_k("list", "remote", "platforms", *self.up.url_args(), *creds, "-p", self.home.mirror)
                self.assert_ok(r)
                self.assertEqual(r.stdout.splitlines(), self.up.platforms)

    def test_default_credential_files_need_no_options(self):
        self.home.install_default_credentials(self.up)
        r = self.run_k("list", "remote", "repos", *self.up.url_args(), "-p", self.home.mirror)
        self.assert_ok(r)
        self.assertEqual(r.stdout.splitlines(), sorted(self.up.entitled))

    def test_platform_filter(self):
        r = self.run_k("list", "remote", "repos", *self.up.args("-p", self.home.mirror, "--platform",
                                                                "x64-redhat-linux-7"))
        self.assert_ok(r)
        self.assertEqual(r.stdout.splitlines(), sorted([k.YUM7, k.DOCKER7, k.UNSUPPORTED7]))

        r = self.run_k("list", "remote", "platforms", *self.up.args("-p", self.home.mirror, "--platform",
                                                                    "x64-ubuntu-linux-22"))
        self.assert_ok(r)
        self.assertEqual(r.stdout, "x64-ubuntu-linux-22\n")

        for cmd in ("repos", "platforms"):
            r = self.run_k("list", "remote", cmd, *self.up.args("-p", self.home.mirror, "--platform", "x64-nowhere-9"))
            self.assert_fails(r, "No repositories match current filter, available platforms: "
                              + ", ".join(self.up.platforms))

    def test_insecure_skips_server_verification(self):
        creds = ["--cacert", self.up.pki["other_ca"], "--cert", self.up.pki["cert"]]
        r = self.run_k("list", "remote", "platforms", *self.up.url_args(), *creds, "-k", "-p", self.home.mirror)
        self.assert_ok(r)

    def test_documents_with_odd_content(self):
        with self.up.variant() as v:
            v.write("entitlements.json", json.dumps({
                "RepoList": [{"RepoPath": "b/release-x/q&a-1-x64_redhat_linux_8-yum"},
                             {"repoPath": "loose-path"},
                             {"repoPath": "a/shipped-x/o-1-x64_redhat_linux_8-apt"}],
                "REPORESTRICTIONCODE": "<R>", "unknown": [1, 2]}) + "\nanything after the value")
            r = self.run_k("list", "remote", "repos", *v.args("-p", self.home.mirror))
            self.assert_ok(r)
            self.assertEqual(r.stdout.splitlines(), ["a/shipped-x/o-1-x64_redhat_linux_8-apt",
                                                     "b/release-x/q&a-1-x64_redhat_linux_8-yum", "loose-path"])
            ent = k.read_bytes(os.path.join(self.home.mirror, "entitlements.json"))
            self.assertEqual(ent, b'{"repoRestrictionCode":"\\u003cR\\u003e","repoList":['
                                  b'{"repoPath":"b/release-x/q\\u0026a-1-x64_redhat_linux_8-yum"},'
                                  b'{"repoPath":"loose-path"},{"repoPath":"a/shipped-x/o-1-x64_redhat_linux_8-apt"}]}\n')
            # A path outside the grammar has no platform: an empty line, sorted first.
            r = self.run_k("list", "remote", "platforms", *v.args("-p", self.home.mirror))
            self.assert_ok(r)
            self.assertEqual(r.stdout, "\nx64-redhat-linux-8\n")

    def test_httpdebug_logs_request_and_response_heads(self):
        log_file = os.path.join(self.home.root, "kavrel.log")
        r = self.run_k("list", "remote", "repos", *self.up.args("-p", self.home.mirror, "--httpdebug", "-d",
                                                                "--log-file", log_file))
        self.assert_ok(r)
        with open(log_file) as f:
            log = f.read()
        self.assertIn("GET /entitlements.json HTTP/1.1", log)
        self.assertIn("GET /location_group_declarations.json HTTP/1.1", log)
        self.assertIn("HTTP/1.1 200 OK", log)
        self.assertNotIn("PRIVATE KEY", log + r.stderr)
        self.assertNotIn("repoRestrictionCode", log)  # heads only, never bodies

        r = self.run_k("list", "remote", "repos", *self.up.args("-p", self.home.mirror, "-d"))
        self.assert_ok(r)
        self.assertNotIn("GET /entitlements.json", r.stderr)

    def test_both_documents_on_one_connection(self):
        before = len(self.up.access_log_lines())
        r = self.run_k("list", "remote", "repos", *self.up.args("-p", self.home.mirror))
        self.assert_ok(r)
        lines = self.up.access_log_lines()[before:]
        mine = [l for l in lines if '"GET /entitlements.json' in l or '"GET /location_group_declarations.json' in l]
        self.assertEqual(len(mine), 2, lines)
        self.assertEqual(mine[0].split()[1], mine[1].split()[1], mine)  # same $connection
        self.assertEqual(mine[1].split()[2], "2", mine)  # second request on it

    # -- failures ---------------------------------------------------------------

    def test_missing_credentials_fail_before_any_request(self):
        before = len(self.up.access_log_lines())
        for cmd in ("repos", "platforms"):
            r = self.run_k("list", "remote", cmd, *self.up.url_args(), "-p", self.home.mirror)
            self.assert_fails(r, MISSING_CREDENTIALS)
        self.assertEqual(len(self.up.access_log_lines()), before)
        self.assertFalse(os.path.exists(self.home.mirror))

    def test_bad_credentials_and_unreachable_server(self):
        pki = self.up.pki
        url = self.up.url_args()
        port = closed_port()
        cases = {
            "unreachable server": (["--url", "https://127.0.0.1:%d" % port, *self.up.pem_args()],
                                   ["GET https://127.0.0.1:%d/entitlements.json: " % port]),
            "server certificate from an unknown CA": (url + ["--cacert", pki["other_ca"], "--cert", pki["cert"]],
                                                      ["GET " + self.up.url + "/entitlements.json: ", "certificate"]),
            "client certificate refused": (url + ["--cacert", pki["ca"], "--cert", pki["other_cert"]],
                                           ["Recieved a non 200 status from request: 400, "
                                            + self.up.url + "/entitlements.json"]),
            "expired client certificate": (url + ["--cacert", pki["ca"], "--cert", pki["expired_cert"]],
                                           ["Recieved a non 200 status from request: 400"]),
            "no client certificate at all": (url + ["--cacert", pki["ca"]],
                                             ["Recieved a non 200 status from request: 400"]),
            "client PEM without a key": (url + ["--cacert", pki["ca"], "--cert", pki["cert_without_key"]],
                                         ["failed to find a private key PEM block"]),
            "key of another certificate": (url + ["--cacert", pki["ca"], "--cert", pki["mismatched_cert"]],
                                           ["private key does not match public key"]),
            "CA file without a certificate": (url + ["--cacert", pki["ca_without_cert"], "--cert", pki["cert"]],
                                              ["failed to parse a valid certificate"]),
            "archive that is not a zip": (url + ["--deployment-data", pki["not_zip"]],
                                          ["open " + pki["not_zip"] + ": ", "Not a zip archive"]),
            "explicit certificate file missing": (url + ["--cacert", pki["ca"], "--cert", "/nonexistent/cert.pem"],
                                                  ["open /nonexistent/cert.pem: no such file or directory"]),
            "explicit archive missing": (url + ["--deployment-data", "/nonexistent/dd.zip"],
                                         ["open /nonexistent/dd.zip: no such file or directory"]),
        }
        for name, (args, fragments) in cases.items():
            with self.subTest(name):
                before = self.seed_mirror()
                r = self.run_k("list", "remote", "repos", *args, "-p", self.home.mirror)
                self.assert_fails(r, *fragments)
                self.assertEqual(k.tree(self.home.mirror), before)

    def test_bad_answers_and_documents(self):
        cases = {
            "404 for the entitlements": (None, ["Recieved a non 200 status from request: 404, ", "/entitlements.json"]),
            "500 for the entitlements": ("500", ["Recieved a non 200 status from request: 500, ", "/entitlements.json"]),
            "empty document": (b"", ["unexpected end of JSON input"]),
            "invalid document": (b"{\"repoList\": [", ["error parsing entitlements: "]),
            "wrong type": (b'{"repoList": "qor/a"}', ["error parsing entitlements: cannot unmarshal string"]),
        }
        for name, (doc, fragments) in cases.items():
            with self.subTest(name), self.up.variant() as v:
                if doc == "500":
                    v.entitle([k.YUM7])
                    ctx = self.up.fail500("t/%s/entitlements.json" % v.name)
                else:
                    if doc is not None:
                        v.write("entitlements.json", doc)
                    ctx = _nothing()
                before = self.seed_mirror()
                with ctx:
                    r = self.run_k("list", "remote", "repos", *v.args("-p", self.home.mirror))
                self.assert_fails(r, *fragments)
                self.assertEqual(k.tree(self.home.mirror), before)

    def test_empty_entitlement_list(self):
        for doc in ({"repoRestrictionCode": "R", "repoList": []}, {"repoRestrictionCode": "R"}):
            with self.subTest(doc), self.up.variant() as v:
                v.write("entitlements.json", json.dumps(doc))
                r = self.run_k("list", "remote", "platforms", *v.args("-p", self.home.mirror))
                self.assert_fails(r, "No repositories match current filter")
                self.assertEqual(r.stdout, "No repositories match current filter\n")
                # The documents arrived, so their copies were written.
                ent = k.read_bytes(os.path.join(self.home.mirror, "entitlements.json"))
                self.assertEqual(ent, b'{"repoRestrictionCode":"R","repoList":%s}\n'
                                 % (b"[]" if "repoList" in doc else b"null"))

    def test_failed_location_groups_keep_the_previous_copy(self):
        with self.up.variant() as v:
            v.entitle([k.YUM7])
            v.remove("location_group_declarations.json")
            self.seed_mirror()
            r = self.run_k("list", "remote", "repos", *v.args("-p", self.home.mirror))
            self.assert_fails(r, "Recieved a non 200 status from request: 404, ",
                              "/location_group_declarations.json")
            # The entitlements arrived and were stored; the declarations did
            # not, and the earlier copy is untouched rather than truncated.
            ent = k.read_bytes(os.path.join(self.home.mirror, "entitlements.json"))
            self.assertIn(k.YUM7.encode(), ent)
            groups = k.read_bytes(os.path.join(self.home.mirror, "location_group_declarations.json"))
            self.assertEqual(groups, OLD_GROUPS)
            self.assertEqual(sorted(os.listdir(self.home.mirror)),
                             [k.LOCK_FILE, "entitlements.json", "location_group_declarations.json"])

    def test_leftovers_of_a_killed_run_are_removed(self):
        os.makedirs(self.home.mirror)
        stale = [".entitlements.json.kavrel-tmp.0123456789ab", ".location_group_declarations.json.kavrel-tmp.42"]
        kept = ["entitlements.json123456789", "location_group_declarations.json.bak", "other123456789",
                ".entitlements.json.swp"]
        for name in stale + kept:
            with open(os.path.join(self.home.mirror, name), "w") as f:
                f.write("x")
        r = self.run_k("list", "remote", "repos", *self.up.args("-p", self.home.mirror))
        self.assert_ok(r)
        self.assertEqual(sorted(os.listdir(self.home.mirror)),
                         sorted(kept + [k.LOCK_FILE, "entitlements.json", "location_group_declarations.json"]))

    def test_unwritable_mirror_folder(self):
        blocker = os.path.join(self.home.root, "plain-file")
        with open(blocker, "w") as f:
            f.write("not a folder")
        r = self.run_k("list", "remote", "repos", *self.up.args("-p", os.path.join(blocker, "mirror")))
        self.assert_fails(r, blocker)


class _nothing:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


if __name__ == "__main__":
    unittest.main()
