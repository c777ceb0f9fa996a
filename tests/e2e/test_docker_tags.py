#!/usr/bin/env python3
# needs: upstream
"""list remote docker tags against the test upstream: the entitled docker
repository's descriptor, the registry tag lists, and the ways it fails."""

import json
import os
import unittest

import kavrel_e2e as k

DOCKER = "qor/shipped-main/apps-2.0-x64_redhat_linux_8-dockerqormd"
YUM = "qor/shipped-main/base-1.0-x64_redhat_linux_8-yum"


class DockerTags(k.Suite):
    def tags(self, args, *more):
        return self.run_k("list", "remote", "docker", "tags", *args, "-p", self.home.mirror, *more)

    def assertFailedWithoutList(self, r, message):
        self.assertEqual(r.status, k.FAILURE, r)
        self.assertIn(message, r.stdout + r.stderr, r)
        self.assertNotIn("127.0.0.1/", r.stdout, r)

    def test_lists_versioned_tags_in_version_order_then_latest(self):
        r = self.tags(self.up.args())
        self.assertEqual(r.status, 0, r)
        # web: dev is no version tag; db has only "latest" and so lists nothing;
        # the host is printed without the port.
        self.assertEqual(r.stdout.splitlines(), [
            "127.0.0.1/images/web:1.2.3-4.5",
            "127.0.0.1/images/web:1.10.0-1.0",
            "127.0.0.1/images/web:latest",
        ])
        # The entitlement documents are stored in the mirror folder on the way.
        with open(os.path.join(self.home.mirror, "entitlements.json")) as f:
            self.assertIn(k.DOCKER7, [e["repoPath"] for e in json.load(f)["repoList"]])

    def test_latest_lists_only_the_newest_version(self):
        r = self.tags(self.up.args("--latest"))
        self.assertEqual(r.status, 0, r)
        self.assertEqual(r.stdout.splitlines(), ["127.0.0.1/images/web:1.10.0-1.0"])

    def test_deployment_archive_credentials_and_platform_filter(self):
        r = self.tags(self.up.zip_args() + self.up.url_args() + ["--platform", "x64-redhat-linux-7", "--latest"])
        self.assertEqual(r.status, 0, r)
        self.assertEqual(r.stdout.splitlines(), ["127.0.0.1/images/web:1.10.0-1.0"])

    def test_units_sorted_and_deduplicated_with_the_last_ref_element(self):
        with self.up.variant() as v:
            v.entitle([YUM, DOCKER])
            k.write_docker(v.root, v.repo_dir(DOCKER), [
                {"unitRef": "vendor/team/zeta", "unitName": "svc", "unitType": "docker_tag"},
                {"unitRef": "vendor/team/alpha", "unitName": "svc", "unitType": "docker_tag"},
                {"unitRef": "vendor/team/alpha", "unitName": "svc", "unitType": "docker_tag", "version": "2"},
                {"unitRef": "vendor/team/alpha", "unitName": "tool", "unitType": "rpm"},
            ], {
                ("zeta", "svc"): ["0.0.1-0.1", "latest"],
                ("alpha", "svc"): ["2.0.0-10.0", "2.0.0-9.0", "1.2-3.4", "v2.0.0-1.0"],
            })
            r = self.tags(v.args())
        self.assertEqual(r.status, 0, r)
        self.assertEqual(r.stdout.splitlines(), [
            "127.0.0.1/alpha/svc:2.0.0-9.0",
            "127.0.0.1/alpha/svc:2.0.0-10.0",
            "127.0.0.1/zeta/svc:0.0.1-0.1",
            "127.0.0.1/zeta/svc:latest",
        ])

    def test_no_docker_repository_lists_nothing(self):
        with self.up.variant() as v:
            v.entitle([YUM])
            r = self.tags(v.args())
        self.assertEqual(r.status, 0, r)
        self.assertEqual(r.stdout, "")

    def test_bad_descriptor_fails_and_prints_no_list(self):
        with self.up.variant() as v:
            v.entitle([DOCKER, k.DOCKER7])
            v.link_repo(k.DOCKER7)
            k.write_docker(v.root, v.repo_dir(DOCKER), [], {("images", "web"): ["1.0.0-1.0"]})
            v.write(DOCKER + "/primary.odd", '{"deployableUnits": [{"unitRef": "x",')
            r = self.tags(v.args())
        self.assertFailedWithoutList(r, "parse error")

    def test_descriptor_of_the_wrong_shape_fails(self):
        with self.up.variant() as v:
            v.entitle([DOCKER])
            v.write(DOCKER + "/primary.odd", '{"deployableUnits": "none"}')
            r = self.tags(v.args())
        self.assertFailedWithoutList(r, "cannot unmarshal")

    def test_missing_descriptor_fails_with_the_status(self):
        with self.up.variant() as v:
            v.entitle([DOCKER])
            r = self.tags(v.args())
        self.assertFailedWithoutList(r, "Recieved a non 200 status from request: 404")
        self.assertIn(DOCKER + "/primary.odd", r.stdout + r.stderr, r)

    def test_missing_tag_list_fails(self):
        with self.up.variant() as v:
            v.entitle([k.DOCKER7])
            v.link_repo(k.DOCKER7)
            r = self.tags(v.args())
        self.assertFailedWithoutList(r, "Recieved a non 200 status from request: 404")
        self.assertIn("docker/v2/images/", r.stdout + r.stderr, r)

    def test_bad_tag_list_fails(self):
        with self.up.variant() as v:
            v.entitle([DOCKER])
            k.write_docker(v.root, v.repo_dir(DOCKER),
                           [{"unitRef": "r", "unitName": "u", "unitType": "docker_tag"}], {})
            v.write("docker/v2/r/u/tags/list", '{"tags": "latest"}')
            r = self.tags(v.args())
        self.assertFailedWithoutList(r, "cannot unmarshal")

    def test_server_error_on_tag_list_fails(self):
        with self.up.fail500("docker/v2/images/web/tags/list"):
            r = self.tags(self.up.args())
        self.assertFailedWithoutList(r, "Recieved a non 200 status from request: 500")

    def test_missing_credentials_fail_before_any_request(self):
        r = self.tags(self.up.url_args())
        self.assertEqual(r.status, k.FAILURE, r)
        self.assertEqual([l for l in r.stdout.splitlines() if "127.0.0.1/" in l], [])


if __name__ == "__main__":
    unittest.main()
