"""The command line as a user meets it: exit statuses, the split between
standard output and standard error, help, version, configuration search,
logging, and listing the repositories of a local mirror."""

import os
import re
import unittest

import kavrel_e2e as k

LOG_LINE = re.compile(r"^\d\d:\d\d:\d\d\.\d{3} \S+ \u25b6 (CRIT|ERRO|WARN|NOTI|INFO|DEBU) [0-9a-f]{3,} .*$")
INITIAL_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*$")

YUM = "a/shipped-S/O-V-x64_redhat_linux_6-yum"
APT = "b/release-S/O-V-x64_ubuntu_linux_22-apt"
QORMD = "c/S/O-V-x64_redhat_linux_7-dockerqormd"
NO_CREDENTIALS = ("please specify either --cacert and --cert or --deployment-data to provide authentication "
                  "information")


class CLI(k.Suite):
    shared_upstream = False

    def setUp(self):
        super().setUp()
        self.log = os.path.join(self.home.state, "kavrel", "kavrel.log")

    def assertFails(self, res, message):
        self.assertEqual(res.status, 255, res)
        self.assertEqual(res.stdout.splitlines()[-1], message)
        err = res.stderr.splitlines()
        self.assertIn("Error: " + message, err)
        self.assertIn("Usage:", err)

    def mirror_tree(self):
        root = self.home.mirror
        for rel, marker in ((YUM, "repodata/repomd.xml"), (APT, "dists/stable/Release"),
                            (QORMD, "repodata/repomd.xml"), ("half", "repodata/other.xml")):
            path = os.path.join(root, rel, marker)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write("x")
        return root

    def write_config(self, name, text):
        folder = self.home.appdata
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    # Failures, arguments and exit statuses.

    def test_root_alone_expects_a_command(self):
        res = self.run_k()
        self.assertFails(res, "expected a command")
        self.assertEqual(res.stdout, "expected a command\n")
        self.assertTrue(res.stderr.startswith("Error: expected a command\nUsage:\n  kavrel [flags]\n"))
        self.assertIn("Available Commands:", res.stderr)

    def test_argument_rules(self):
        cases = [
            (["version", "extra"], "accepts 0 arg(s), received 1"),
            (["foo"], "accepts 0 arg(s), received 1"),
            (["mirror", "package"], "requires at least 1 arg(s), only received 0"),
            (["list"], "expected a command"),
            (["list", "local"], "expected a command"),
            (["list", "remote"], "expected a command"),
            (["list", "remote", "docker", "anything"], "expected a command"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assertFails(self.run_k(*args), message)

    def test_option_errors_fail_with_parser_message(self):
        for args in (["mirror", "--bogus"], ["mirror", "--workers", "many"], ["verify", "-x"]):
            with self.subTest(args=args):
                res = self.run_k(*args)
                self.assertEqual(res.status, 255)
                self.assertTrue(res.stderr.startswith("Error: "))
                self.assertEqual(res.stdout.strip(), res.stderr.splitlines()[0][len("Error: "):])

    def test_workers_below_one_refused(self):
        for args in (["mirror", "--workers", "0"], ["mirror", "diff", "--workers=-1"], ["verify", "--workers", "0"]):
            with self.subTest(args=args):
                self.assertFails(self.run_k(*args), "--workers must be at least 1")

    def test_remote_commands_need_credentials(self):
        # No credential option and no default files: refused before any network access.
        for args in (["mirror", "-r", "a,b", "-r", "c", "--latest=false"], ["mirror", "package", "bash", "zsh"],
                     ["mirror", "diff"], ["list", "remote", "repos"], ["list", "remote", "docker", "tags"]):
            with self.subTest(args=args):
                self.assertFails(self.run_k(*args), NO_CREDENTIALS)

    def test_hints_for_causes_the_user_can_fix(self):
        # The error text stays as it is; one more line on standard error says what to do.
        missing = os.path.join(self.home.home, "absent.zip")
        folder = os.path.join(self.home.home, "a-folder")
        os.makedirs(folder)
        config = self.home.appdata
        cases = (
            (["mirror"], NO_CREDENTIALS,
             "Hint: pass --deployment-data FILE.zip, or --cacert CA.pem and --cert CERT.pem, or put ca.pem and "
             "cert.pem into " + config),
            (["list", "remote", "repos", "--deployment-data", missing],
             "open %s: no such file or directory" % missing,
             "Hint: %s does not exist: check the file name given with --deployment-data" % missing),
            (["mirror", "diff", "--cacert", folder, "--cert", folder], "read %s: is a directory" % folder,
             "Hint: make %s a file readable by the user running kavrel (keep it chmod 600), or name another with "
             "--cacert" % folder),
        )
        for args, message, hint in cases:
            with self.subTest(args=args):
                res = self.run_k(*args)
                self.assertFails(res, message)
                self.assertEqual(res.stderr.splitlines()[-1], hint)
                self.assertEqual(res.stderr.count("Hint: "), 1)
        # A cause the user cannot fix gets no hint.
        res = self.run_k("mirror", "--workers", "0")
        self.assertNotIn("Hint:", res.stderr)

    # Version and help.

    def test_version_block(self):
        outs = []
        for args in (["version"], ["--version"], ["-v"]):
            res = self.run_k(*args)
            self.assertEqual(res.status, 0, res)
            outs.append(res.stdout)
        self.assertEqual(outs[0], outs[1])
        self.assertEqual(outs[0], outs[2])
        lines = outs[0].splitlines()
        self.assertEqual(len(lines), 7)
        self.assertEqual(lines[0], "kavrel:")
        self.assertEqual(lines[1], " version     : 0.4.7")
        self.assertRegex(lines[2], r"^ build date  : \d{4}-\d\d-\d\d$")
        self.assertRegex(lines[3], r"^ git hash    : [0-9a-f]{7}$")
        for line in lines[1:]:
            self.assertRegex(line, r"^ [a-z ]{12}: \S")
        self.assertRegex(lines[6], r"^ platform    : \w+/\w+$")

    def test_help(self):
        res = self.run_k("mirror", "-h")
        self.assertEqual(res.status, 0)
        self.assertTrue(res.stdout.startswith("The mirror action allows you to mirror content to one or all\n"))
        self.assertIn("Usage:\n  kavrel mirror [flags]\n  kavrel mirror [command]\n", res.stdout)
        self.assertIn("  diff        Diff the remote and local repository contents", res.stdout)
        flags = res.stdout.split("Flags:\n", 1)[1].split("Global Flags:\n")
        self.assertIn("--workers int", flags[0])
        self.assertIn('(default "$USERPROFILE/qor_repos")', flags[0])
        self.assertIn("--log-file string", flags[1])
        self.assertEqual(self.run_k("help", "mirror").stdout, res.stdout)
        self.assertEqual(self.run_k("--help").status, 0)
        self.assertIn("help        Help about any command", self.run_k("help").stdout)

    # Configuration search.

    def test_config_file_announced_but_not_used(self):
        path = self.write_config("kavrel.yaml", "workers: 0\n")
        res = self.run_k("mirror")
        self.assertTrue(res.stdout.startswith("Using config file: " + path + "\n"), res.stdout)
        # "workers: 0" would be refused if it were read; the run goes on to the credential check.
        self.assertFails(res, NO_CREDENTIALS)
        res = self.run_k("version")
        self.assertEqual(res.stdout.splitlines()[0], "Using config file: " + path)

    def test_config_search_order_and_broken_files(self):
        self.write_config("kavrel.yaml", "a: 1\n")
        json_path = self.write_config("kavrel.json", "{broken")
        self.assertNotIn("Using config file", self.run_k("version").stdout)
        with open(json_path, "w") as f:
            f.write('{"workers": 2}')
        self.assertEqual(self.run_k("version").stdout.splitlines()[0], "Using config file: " + json_path)

    def test_config_files_are_parsed_in_their_format(self):
        # Each file is the only one, so the search finds it; only the ones that parse are announced.
        cases = (
            ("kavrel.yaml", "workers: [1, 2\n", False),
            ("kavrel.yml", "workers: 3\nrepo:\n  - a\n", True),
            ("kavrel.toml", "workers = 3\n[repo]\nnames = ['a']\n", True),
            ("kavrel.toml", "workers = \n", False),
            ("kavrel.hcl", 'mirror "main" {\n  workers = 3\n}\n', True),
            ("kavrel.hcl", "mirror {\n  workers = 3\n", False),
            ("kavrel.properties", "workers=3\n", True),
            ("kavrel.properties", "workers=\\u00\n", False),
        )
        for name, text, parses in cases:
            with self.subTest(name=name, text=text):
                path = self.write_config(name, text)
                res = self.run_k("-d", "version")
                os.remove(path)
                self.assertEqual(res.status, 0, res)
                if parses:
                    self.assertEqual(res.stdout.splitlines()[0], "Using config file: " + path)
                    self.assertNotIn("not used", res.stderr)
                else:
                    self.assertNotIn("Using config file", res.stdout)
                    self.assertIn("config file " + path + " not used: ", res.stderr)
        # Without -d the reason stays out of the console.
        path = self.write_config("kavrel.yaml", "a: [\n")
        self.assertNotIn("not used", self.run_k("version").stderr)

    def test_explicit_config_option(self):
        path = os.path.join(self.home.home, "mine.json")
        with open(path, "w") as f:
            f.write("{}")
        res = self.run_k("--config", "$MYCONF/mine.json", "version", env={"MYCONF": self.home.home})
        self.assertEqual(res.stdout.splitlines()[0], "Using config file: " + path)
        res = self.run_k("--config", os.path.join(self.home.home, "absent.json"), "version")
        self.assertNotIn("Using config file", res.stdout)

    # Logging.

    def test_log_file_appends_full_lines(self):
        root = self.mirror_tree()
        for _ in range(2):
            res = self.run_k("-d", "list", "local", "repos", "-p", root)
            self.assertEqual(res.status, 0, res)
            self.assertIn("attempting to parse " + YUM, res.stderr.splitlines())
        with open(self.log, encoding="utf-8") as f:
            lines = f.read().splitlines()
        self.assertEqual(sum("attempting to parse " + YUM in line for line in lines), 2)
        for line in lines:
            self.assertRegex(line, LOG_LINE)
        # The record names the function that logged it: repositorypath::Parse.
        self.assertIn(" Parse \u25b6 DEBU ", lines[0])

    def test_debug_records_only_with_d(self):
        root = self.mirror_tree()
        res = self.run_k("list", "local", "repos", "-p", root)
        self.assertEqual(res.status, 0)
        self.assertEqual(res.stderr, "")
        with open(self.log, encoding="utf-8") as f:
            self.assertNotIn("attempting", f.read())

    def test_log_folder_below_plain_file_keeps_initial_logging(self):
        root = self.mirror_tree()
        blocker = os.path.join(self.home.home, "plain")
        with open(blocker, "w") as f:
            f.write("x")
        res = self.run_k("list", "local", "repos", "-p", root, "--log-file", blocker + "/sub/kavrel.log")
        self.assertEqual(res.status, 0, res)
        err = res.stderr.splitlines()
        self.assertTrue(any(line.endswith("attempting to parse " + YUM) for line in err), err)
        for line in err:
            self.assertRegex(line, INITIAL_LINE)
        self.assertFalse(os.path.exists(self.log))

    def test_log_file_that_cannot_be_opened(self):
        folder = os.path.join(self.home.home, "isdir")
        os.makedirs(folder)
        res = self.run_k("-d", "list", "local", "repos", "-p", self.mirror_tree(), "--log-file", "$HOME/isdir")
        self.assertEqual(res.status, 0, res)
        self.assertEqual(res.stdout.splitlines()[0], "Error opening log file " + folder)
        self.assertIn("attempting to parse " + YUM, res.stderr.splitlines())

    # list local repos.

    def test_list_local_repos(self):
        root = self.mirror_tree()
        cases = [
            (["extra", "words"], [YUM, APT, QORMD]),
            (["--type", "apt"], [APT]),
            (["-t", "qormd"], [QORMD]),
            (["--platform", "x64-redhat-linux-6"], [YUM]),
            (["-t", "yum", "--platform", "x64-redhat-linux-7"], []),
        ]
        for extra, want in cases:
            with self.subTest(args=extra):
                res = self.run_k("list", "local", "repos", "-p", root, *extra)
                if want:
                    self.assertEqual(res.status, 0, res)
                    self.assertEqual(res.stdout.splitlines(), sorted(want))
                    self.assertEqual(res.stderr, "")
                else:
                    self.assertFails(res, "No repositories match current filter, available repo types: apt, qormd, "
                                          "yum, available platforms: x64-redhat-linux-6, x64-redhat-linux-7, "
                                          "x64-ubuntu-linux-22")

    def test_list_local_repos_default_path_and_expansion(self):
        root = os.path.join(self.home.home, "qor_repos")
        os.makedirs(os.path.join(root, "repodata"))
        open(os.path.join(root, "repodata", "repomd.xml"), "w").close()
        res = self.run_k("list", "local", "repos")
        self.assertEqual((res.status, res.stdout), (0, ".\n"), res)
        res = self.run_k("list", "local", "repos", "--path", "${HOME}/qor_repos")
        self.assertEqual(res.stdout, ".\n")

    def test_unset_variable_in_a_path_option_is_refused(self):
        root = self.mirror_tree()
        cases = [
            (["list", "local", "repos", "-p", "$KAVREL_UNSET/srv/mirror"], "-p/--path"),
            (["verify", "--path", "${KAVREL_UNSET}"], "-p/--path"),
            (["mirror", "-p", "$KAVREL_UNSET/srv/mirror", "--cacert", "ca.pem", "--cert", "cert.pem"], "-p/--path"),
            (["list", "remote", "repos", "-p", root, "--deployment-data", "$KAVREL_UNSET/dd.zip"], "--deployment-data"),
            (["list", "local", "repos", "-p", root, "--log-file", "${KAVREL_UNSET}/kavrel.log"], "--log-file"),
            (["--config", "$KAVREL_UNSET/kavrel.json", "version"], "--config"),
        ]
        for args, option in cases:
            with self.subTest(args=args):
                self.assertFails(self.run_k(*args),
                                 "environment variable KAVREL_UNSET is not set (in %s)" % option)

    def test_list_local_repos_empty_and_missing(self):
        empty = os.path.join(self.home.home, "empty")
        os.makedirs(empty)
        self.assertFails(self.run_k("list", "local", "repos", "-p", empty), "No repositories match current filter")
        missing = os.path.join(self.home.home, "missing")
        res = self.run_k("list", "local", "repos", "-p", missing)
        self.assertEqual(res.status, 255)
        self.assertIn(missing, res.stdout)


if __name__ == "__main__":
    unittest.main()
