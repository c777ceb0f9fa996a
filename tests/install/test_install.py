#!/usr/bin/env python3
"""`cmake --install BUILD --prefix P` as an administrator uses it: the files
land in the usual places, the manual page names every command and option the
program has (with its default), the bash completion completes commands,
options, types and file names, the zsh completion loads, and systemd accepts
the units."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.environ["KAVREL_BUILD_DIR"]

EXPECTED_FILES = {
    "bin/kavrel",
    "etc/kavrel/mirror.args",
    "lib/systemd/system/kavrel-mirror.service",
    "lib/systemd/system/kavrel-mirror.timer",
    "lib/sysusers.d/kavrel.conf",
    "share/bash-completion/completions/kavrel",
    "share/doc/kavrel/changelog.gz",
    "share/doc/kavrel/copyright",
    "share/man/man1/kavrel.1.gz",
    "share/zsh/site-functions/_kavrel",
}

OPTION_LINE = re.compile(r"^\s+(?:-\w, )?--(?P<long>[\w-]+)(?: \w+)?\s{2,}(?P<text>.*)$")
DEFAULT_TAIL = re.compile(r'\(default "?(?P<value>[^")]*)"?\)$')
COMMAND_LINE = re.compile(r"^\s+(?P<name>\S+)\s{2,}")
# Defaults that depend on the machine and so read as words in the page.
MACHINE_DEFAULTS = {"workers": "the number of processors"}


def help_tree(binary, words=()):
    """Every command path with the options its help lists: {("mirror", "diff"): {"url": "default", ...}}."""
    text = subprocess.run([binary, "help", *words], capture_output=True, text=True, check=True,
                          env=dict(os.environ, APPDATA="/nonexistent")).stdout
    block, options, children = None, {}, []
    for line in text.splitlines():
        if line.endswith(":") and not line.startswith(" "):
            block = line
            continue
        if block in ("Flags:", "Global Flags:"):
            m = OPTION_LINE.match(line)
            if m and m.group("long") != "help":
                d = DEFAULT_TAIL.search(m.group("text"))
                options[m.group("long")] = d.group("value") if d else None
        elif block == "Available Commands:":
            m = COMMAND_LINE.match(line)
            if m:
                children.append(m.group("name"))
    tree = {tuple(words): options}
    for child in children:
        tree.update(help_tree(binary, (*words, child)))
    return tree


class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.prefix = os.path.join(cls.tmp.name, "prefix")
        subprocess.run(["cmake", "--install", BUILD, "--prefix", cls.prefix], check=True, stdout=subprocess.DEVNULL)
        cls.kavrel = os.path.join(cls.prefix, "bin", "kavrel")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def path(self, rel):
        return os.path.join(self.prefix, rel)

    def test_files_in_their_usual_places(self):
        found = {os.path.relpath(os.path.join(dp, f), self.prefix)
                 for dp, _, fs in os.walk(self.prefix) for f in fs}
        self.assertEqual(found, EXPECTED_FILES)
        self.assertTrue(os.access(self.kavrel, os.X_OK))
        res = subprocess.run([self.kavrel, "version"], capture_output=True, text=True)
        self.assertEqual(res.returncode, 0, res)
        self.assertIn(" version     : " + os.environ["KAVREL_VERSION"], res.stdout)

    # The manual page.

    def render_man(self):
        env = dict(os.environ, MANWIDTH="300", LC_ALL="C.UTF-8")
        res = subprocess.run(["man", "--warnings", "--no-hyphenation", "--no-justification", "-l",
                              self.path("share/man/man1/kavrel.1.gz")], capture_output=True, text=True, env=env)
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertEqual(res.stderr, "", "groff warnings")
        return res.stdout

    def man_entries(self, page):
        """{long option: [the texts of its entries]} from the rendered page."""
        entries, current = {}, None
        for line in page.splitlines():
            m = re.match(r"^ {7}(?:-\w, )?--([\w-]+)(?: \S+)?$", line)
            if m:
                current = entries.setdefault(m.group(1), [])
                current.append("")
            elif current is not None and line.startswith(" " * 14):
                current[-1] += " " + line.strip()
            else:
                current = None
        return entries

    def test_man_page_has_every_command_and_option_with_its_default(self):
        page = self.render_man()
        entries = self.man_entries(page)
        for section in ("NAME", "SYNOPSIS", "OPTIONS", "COMMANDS", "CONFIGURATION FILES", "EXIT STATUS", "FILES",
                        "ENVIRONMENT", "EXAMPLES"):
            self.assertRegex(page, re.compile("^" + section + "$", re.M))
        for status in ("0", "1", "255"):
            self.assertRegex(page, re.compile(r"^ {7}" + status + r"\s", re.M))
        for var in ("HTTPS_PROXY", "NO_PROXY", "USERPROFILE", "APPDATA", "LOCALAPPDATA", "XDG_CONFIG_HOME"):
            self.assertIn(var, page)
        for words, options in help_tree(self.kavrel).items():
            if words:
                self.assertRegex(page, re.compile(r"^ {3}kavrel " + re.escape(" ".join(words)) + "$", re.M))
            for name, default in options.items():
                with self.subTest(command=words, option=name):
                    self.assertIn(name, entries, "--%s is missing from the manual page" % name)
                    if default or name in MACHINE_DEFAULTS:
                        shown = MACHINE_DEFAULTS.get(name, default)
                        self.assertTrue(any("Default: %s." % shown in t for t in entries[name]), entries[name])

    # Shell completions.

    def complete(self, line, cwd=None):
        """What bash offers for the last word of line (a trailing blank starts a new word); "=" is a
        word of its own, as bash splits it."""
        words = line.replace("=", " = ").split()
        if line.endswith((" ", "=")):
            words.append("")
        script = ('source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); '
                  'COMP_LINE="${COMP_WORDS[*]}"; COMP_POINT=${#COMP_LINE}; _kavrel; printf "%s\\n" "${COMPREPLY[@]}"')
        res = subprocess.run(["bash", "-c", script, "bash", self.path("share/bash-completion/completions/kavrel"),
                              *words], capture_output=True, text=True, cwd=cwd)
        self.assertEqual(res.returncode, 0, res.stderr)
        return [w for w in res.stdout.splitlines() if w]

    def test_bash_completes_commands_options_types_and_files(self):
        cases = {
            "kavrel mi": ["mirror"],
            "kavrel ": ["help", "list", "mirror", "verify", "version"],
            "kavrel list ": ["local", "remote"],
            "kavrel list remote docker ": ["tags"],
            "kavrel mirror --url https://x.example d": ["diff"],
            "kavrel help mirror ": ["diff", "package"],
            "kavrel mirror -t ": ["yum", "apt"],
            "kavrel --debug mirror --type a": ["apt"],
            "kavrel mirror --lat": ["--latest"],
            "kavrel mirror --type=a": ["apt"],
            "kavrel mirror --type=": ["yum", "apt"],
            "kavrel mirror --url=https://x.example d": ["diff"],
        }
        for line, expected in cases.items():
            with self.subTest(line=line):
                self.assertEqual(sorted(self.complete(line)), sorted(expected))
        mirror = self.complete("kavrel mirror --")
        for option in ("--workers", "--url", "--cacert", "--deployment-data", "--remove-old", "--config", "--debug",
                       "--help"):
            self.assertIn(option, mirror)
        verify = self.complete("kavrel verify --")
        self.assertIn("--workers", verify)
        self.assertNotIn("--url", verify)

    def test_bash_completes_file_names_for_path_options(self):
        with tempfile.TemporaryDirectory() as d:
            os.makedirs(os.path.join(d, "mirror-dir"))
            for name in ("mirror.pem", "cert.pem"):
                open(os.path.join(d, name), "w").close()
            self.assertEqual(sorted(self.complete("kavrel mirror --cacert mi", cwd=d)), ["mirror-dir", "mirror.pem"])
            self.assertEqual(self.complete("kavrel mirror -p mi", cwd=d), ["mirror-dir"])
            self.assertEqual(self.complete("kavrel --log-file ce", cwd=d), ["cert.pem"])
            self.assertEqual(self.complete("kavrel mirror --url ", cwd=d), [])

    def test_bash_completion_registers_with_bash_completion(self):
        loader = "/usr/share/bash-completion/bash_completion"
        if not os.path.exists(loader):
            self.skipTest("bash-completion is not installed")
        # bash-completion finds the file by the command's name in its completions folder.
        script = ('source %s; export BASH_COMPLETION_USER_DIR="$1"; __load_completion kavrel; complete -p kavrel'
                  % loader)
        user_dir = os.path.join(self.tmp.name, "user")
        os.makedirs(os.path.join(user_dir, "completions"), exist_ok=True)
        shutil.copy(self.path("share/bash-completion/completions/kavrel"), os.path.join(user_dir, "completions"))
        res = subprocess.run(["bash", "-c", script, "bash", user_dir], capture_output=True, text=True)
        self.assertEqual(res.stdout.strip(), "complete -F _kavrel kavrel", res.stderr)

    def test_zsh_completion_loads(self):
        if shutil.which("zsh") is None:
            self.skipTest("zsh is not installed")
        fn = self.path("share/zsh/site-functions/_kavrel")
        self.assertEqual(subprocess.run(["zsh", "-n", fn]).returncode, 0)
        with open(fn) as f:
            text = f.read()
        self.assertTrue(text.startswith("#compdef kavrel\n"))
        for piece in ("'mirror:Mirror content", "--workers[", ":type:(yum apt)", "--cacert[", ":file:_files",
                      ":folder:_files -/"):
            self.assertIn(piece, text)
        script = 'fpath=("$1" $fpath); autoload -Uz compinit; compinit -u -D; autoload -Uz _kavrel; print $_comps[kavrel]'
        res = subprocess.run(["zsh", "-fc", script, "zsh", os.path.dirname(fn)], capture_output=True, text=True)
        self.assertEqual(res.stdout.strip(), "_kavrel", res.stderr)

    # systemd units.

    def test_systemd_accepts_the_units(self):
        if shutil.which("systemd-analyze") is None:
            self.skipTest("systemd-analyze is not installed")
        units = self.path("lib/systemd/system")
        env = dict(os.environ, MANPATH=self.path("share/man"))
        res = subprocess.run(["systemd-analyze", "verify", os.path.join(units, "kavrel-mirror.service"),
                              os.path.join(units, "kavrel-mirror.timer")], capture_output=True, text=True, env=env)
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertEqual(res.stderr, "")
        with open(os.path.join(units, "kavrel-mirror.service")) as f:
            service = f.read().splitlines()
        for line in ("Type=oneshot", "User=kavrel", "EnvironmentFile=%s" % self.path("etc/kavrel/mirror.args"),
                     "ProtectSystem=strict", "ReadWritePaths=/srv/kavrel", "PrivateTmp=yes", "NoNewPrivileges=yes"):
            self.assertIn(line, service)
        self.assertIn("ExecStart=%s mirror " % self.kavrel, "\n".join(service))
        with open(os.path.join(units, "kavrel-mirror.timer")) as f:
            timer = f.read().splitlines()
        for line in ("OnCalendar=daily", "Persistent=true", "WantedBy=timers.target"):
            self.assertIn(line, timer)
        self.assertTrue(any(t.startswith("RandomizedDelaySec=") for t in timer))

    def test_service_runs_the_arguments_file(self):
        # The service's command line, with the arguments file as systemd reads it, is a valid kavrel call.
        with open(self.path("etc/kavrel/mirror.args")) as f:
            args = re.search(r'^KAVREL_MIRROR_ARGS="(.*)"$', f.read(), re.M).group(1).split()
        res = subprocess.run([self.kavrel, "mirror", "--log-file", os.path.join(self.tmp.name, "k.log"), *args,
                              "--help"], capture_output=True, text=True)
        self.assertEqual(res.returncode, 0, res)


if __name__ == "__main__":
    unittest.main()
