"""The mirror tree is never damaged by kavrel itself: only its own leftovers
are swept, a commit publishes the whole new repository or leaves the whole
old one (a folder in the way, a rename failing part way, a kill at any of
its renames), an index's signature always belongs to it, and an index that
lists one path with two digests is refused.

# needs: upstream
"""

import gzip
import os
import re
import shutil
import unittest

import kavrel_e2e as k
from test_faults import rewrite_primary

DATA = re.compile(r'<data type="([^"]+)">.*?<checksum type="sha256">([0-9a-f]+)</checksum>.*?'
                  r'<location href="([^"]+)"/>.*?<size>(\d+)</size>', re.S)


def listed(repo_dir):
    """{href: (sha256, size)} of the files repo_dir's repomd.xml lists."""
    md = k.read_bytes(os.path.join(repo_dir, "repodata", "repomd.xml")).decode()
    return {m.group(3): (m.group(2), int(m.group(4))) for m in DATA.finditer(md)}


class Safety(k.Suite):
    def signed_mirror(self, v):
        """The variant's copy of YUM7 mirrored, then signed ("signature 1") and mirrored again."""
        self.mirrored_variant(v, [k.YUM7])
        v.write(k.YUM7 + "/repodata/repomd.xml.asc", "signature 1")
        self.assertEqual(self.mirror(v.args()).status, 0)

    def update_upstream(self, v, name):
        self.up.add_rpm(k.YUM7, name, "1.0", root=v.root)

    def assertWhole(self, repo_dir=None):
        """The local index names only files in place with its digests, no
        leftover or commit record remains, and verify agrees; with repo_dir
        the index is also that repository's, byte for byte."""
        for href, (digest, size) in listed(self.local(k.YUM7)).items():
            p = self.local(k.YUM7, href)
            self.assertTrue(os.path.isfile(p), href)
            self.assertEqual((k.sha256_file(p), os.path.getsize(p)), (digest, size), href)
        if repo_dir is not None:
            self.assertEqual(k.read_bytes(self.local(k.YUM7, "repodata/repomd.xml")),
                             k.read_bytes(os.path.join(repo_dir, "repodata", "repomd.xml")))
        self.assertNoLeftovers()
        r = self.run_k("verify", "-p", self.home.mirror)
        self.assertEqual(r.status, 0, r)

    def test_files_of_others_survive_every_run(self):
        others = {"Packages/snapshot.202401011": b"mirrored",
                  "Packages/NOTES.1700000000": b"notes",
                  "repodata/repomd.xml.bak-20240101120000": b"an administrator's backup",
                  "repodata/.hidden": b"someone's hidden file",
                  "Packages/.a.rpm.swp": b"an editor's file"}
        with self.up.variant() as v:
            self.mirrored_variant(v, [k.YUM7])
            for rel, data in others.items():
                with open(self.local(k.YUM7, rel), "wb") as f:
                    f.write(data)
            for i in range(3):
                self.update_upstream(v, "more%d" % i)
                r = self.mirror(v.args())
                self.assertEqual(r.status, 0, r)
            for rel, data in others.items():
                self.assertEqual(k.read_bytes(self.local(k.YUM7, rel)), data, rel)

    def test_a_folder_in_place_of_a_metadata_file_publishes_nothing(self):
        with self.up.variant() as v:
            self.mirrored_variant(v, [k.YUM7])
            old = k.read_bytes(self.local(k.YUM7, "repodata/repomd.xml"))
            self.update_upstream(v, "blocked")
            new = [h for h in listed(v.repo_dir(k.YUM7)) if not os.path.exists(self.local(k.YUM7, h))]
            self.assertTrue(new)
            os.makedirs(os.path.join(self.local(k.YUM7, new[-1]), "in-the-way"))
            r = self.mirror(v.args())
            self.assertEqual(r.status, k.FAILURE, r)
            self.assertEqual(k.read_bytes(self.local(k.YUM7, "repodata/repomd.xml")), old)
            self.assertWhole()
            shutil.rmtree(self.local(k.YUM7, new[-1]))
            self.assertEqual(self.mirror(v.args()).status, 0)
            self.assertWhole(v.repo_dir(k.YUM7))

    def fault_env(self, at, action):
        lib = os.environ.get("KAVREL_RENAME_FAULT")
        if not lib:
            self.skipTest("the rename fault library is not built")
        return {"LD_PRELOAD": lib, "KAVREL_FAULT_RENAME_MATCH": "/repodata/",
                "KAVREL_FAULT_RENAME_AT": str(at), "KAVREL_FAULT_RENAME_ACTION": action}

    def test_a_rename_failing_part_way_puts_the_old_repository_back(self):
        with self.up.variant() as v:
            self.signed_mirror(v)
            old = k.tree(self.local(k.YUM7, "repodata"))
            self.update_upstream(v, "fails")
            v.write(k.YUM7 + "/repodata/repomd.xml.asc", "signature 2")
            for at in (2, 3):
                r = self.mirror(v.args(), env=self.fault_env(at, "fail"))
                self.assertEqual(r.status, k.FAILURE, r)
                self.assertIn("renamefault: failing rename", r.stderr)
                self.assertEqual(k.tree(self.local(k.YUM7, "repodata")), old)
                self.assertWhole()
            self.assertEqual(self.mirror(v.args()).status, 0)
            self.assertWhole(v.repo_dir(k.YUM7))
            self.assertEqual(k.read_bytes(self.local(k.YUM7, "repodata/repomd.xml.asc")), b"signature 2")

    def test_a_kill_at_every_rename_of_a_commit_is_finished_by_the_next_run(self):
        with self.up.variant() as v:
            self.signed_mirror(v)
            snapshot = os.path.join(self.home.root, "snapshot")
            shutil.copytree(self.home.mirror, snapshot, symlinks=True)
            self.update_upstream(v, "killed")
            v.remove(k.YUM7 + "/repodata/repomd.xml.asc")  # its removal is a step too
            killed = 0
            for at in range(1, 20):
                shutil.rmtree(self.home.mirror)
                shutil.copytree(snapshot, self.home.mirror, symlinks=True)
                r = self.mirror(v.args(), env=self.fault_env(at, "kill"))
                if r.status == 0:
                    break
                self.assertEqual(r.status, -9, r)
                killed += 1
                if os.path.exists(self.local(k.YUM7, k.COMMIT_RECORD)):
                    r = self.run_k("verify", "-p", self.home.mirror)
                    self.assertEqual(r.status, k.FAILURE, r)
                    self.assertIn(k.COMMIT_RECORD, r.stdout)
                r = self.mirror(v.args())
                self.assertEqual(r.status, 0, r)
                self.assertWhole(v.repo_dir(k.YUM7))
                self.assertFalse(os.path.exists(self.local(k.YUM7, "repodata/repomd.xml.asc")), at)
            self.assertGreaterEqual(killed, 4, "every metadata file and the index were renamed")
            self.assertWhole(v.repo_dir(k.YUM7))

    def test_a_signature_always_belongs_to_its_index(self):
        with self.up.variant() as v:
            self.signed_mirror(v)
            old = k.tree(self.local(k.YUM7, "repodata"))
            self.update_upstream(v, "signed")
            v.write(k.YUM7 + "/repodata/repomd.xml.asc", "signature 2")
            with self.up.fail500("t/%s/%s/repodata/repomd.xml.asc" % (v.name, k.YUM7)):
                r = self.mirror(v.args())
            self.assertEqual(r.status, k.FAILURE, r)
            self.assertEqual(k.tree(self.local(k.YUM7, "repodata")), old)
            v.remove(k.YUM7 + "/repodata/repomd.xml.asc")
            r = self.mirror(v.args())
            self.assertEqual(r.status, 0, r)
            self.assertFalse(os.path.exists(self.local(k.YUM7, "repodata/repomd.xml.asc")))
            self.assertWhole(v.repo_dir(k.YUM7))

    def test_a_path_listed_twice_with_different_digests_is_refused(self):
        with self.up.variant() as v:
            self.mirrored_variant(v, [k.YUM7])
            old = k.tree(self.local(k.YUM7, "repodata"))
            repo_dir = v.repo_dir(k.YUM7)
            self.update_upstream(v, "twin")
            md = k.read_bytes(os.path.join(repo_dir, "repodata", "repomd.xml")).decode()
            href = re.search(r'<data type="primary">.*?<location href="([^"]+)"', md, re.S).group(1)
            primary = gzip.decompress(k.read_bytes(os.path.join(repo_dir, href))).decode()
            locations = re.findall(r'<location href="([^"]+)"', primary)
            twin = [h for h in locations if "twin" in h][0]
            other = [h for h in locations if h != twin][0]
            primary = primary.replace('<location href="%s"' % twin, '<location href="%s"' % other)
            rewrite_primary(repo_dir, gzip.compress(primary.encode(), mtime=0))
            r = self.mirror(v.args())
            self.assertEqual(r.status, k.FAILURE, r)
            self.assertIn("%s: listed twice with different digests" % other, r.stdout + r.stderr)
            self.assertEqual(k.tree(self.local(k.YUM7, "repodata")), old)
            self.assertWhole()


if __name__ == "__main__":
    unittest.main()
