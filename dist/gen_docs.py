#!/usr/bin/env python3
"""Writes the manual page and the bash and zsh completions of kavrel from the
program's own help, so that every command and option the binary knows shows
up in them without a second list to keep in step.

Usage: gen_docs.py KAVREL_BINARY MAN_TEMPLATE VERSION OUT_DIR

The binary is asked for `help <command path>` of every command; the commands,
options, value types and defaults are read from that text. The manual page is
the template with the generated sections put in place of @GLOBAL_OPTIONS@ and
@COMMANDS@. Exits non-zero, naming the reason, when the help cannot be read.
"""

import gzip
import os
import re
import subprocess
import sys

# The defaults that depend on the machine the help was read on.
MACHINE_DEFAULTS = {"workers": "the number of processors"}

# Options that take a folder; other options whose text speaks of a file take a file name.
FOLDER_OPTIONS = {"path"}
FILE_WORDS = re.compile(r"\b(file|location|archive|certificate|keyring|report)\b", re.IGNORECASE)

OPTION_LINE = re.compile(r"^\s+(?:-(?P<short>\w), )?--(?P<long>[\w-]+)(?: (?P<type>\w+))?\s{2,}(?P<text>.*)$")
DEFAULT_TAIL = re.compile(r'\s*\(default (?P<value>"[^"]*"|[^)]*)\)$')
COMMAND_LINE = re.compile(r"^\s+(?P<name>\S+)\s{2,}(?P<text>.*)$")
CHOICES = re.compile(r"\((\w+(?: or \w+)+)\)")


class Option:
    def __init__(self, short, long, vtype, text, default):
        self.short, self.long, self.vtype, self.text, self.default = short, long, vtype, text, default

    def takes_value(self):
        return self.vtype is not None

    def completion(self):
        """What a value of this option completes to: 'dir', 'file', a list of words, or None."""
        if not self.takes_value():
            return None
        if self.long in FOLDER_OPTIONS:
            return "dir"
        choices = CHOICES.search(self.text)
        if choices:
            return choices.group(1).split(" or ")
        if self.vtype == "string" and FILE_WORDS.search(self.text):
            return "file"
        return None

    def shown_default(self):
        if self.long in MACHINE_DEFAULTS:
            return MACHINE_DEFAULTS[self.long]
        return self.default


class Command:
    def __init__(self, words, long_text, usage, commands, flags, global_flags):
        self.words = words
        self.long_text = long_text
        self.usage = usage
        self.commands = commands          # [(name, short text)]
        self.flags = flags                # [Option], without --help
        self.global_flags = global_flags  # [Option] inherited from the commands above
        self.children = []

    def all_options(self):
        return self.flags + self.global_flags


def run_help(binary, words):
    # A configuration file of the person building would add its "Using config file:" line.
    env = dict(os.environ, APPDATA=os.path.join(os.sep, "nonexistent", "kavrel-docs"))
    proc = subprocess.run([binary, "help", *words], capture_output=True, text=True, env=env, check=False)
    if proc.returncode != 0:
        sys.exit(f"gen_docs: '{binary} help {' '.join(words)}' failed: {proc.stderr.strip()}")
    return proc.stdout


def parse_options(lines):
    options = []
    for line in lines:
        m = OPTION_LINE.match(line)
        if not m or m.group("long") == "help":
            continue
        text, default = m.group("text"), None
        d = DEFAULT_TAIL.search(text)
        if d:
            default = d.group("value").strip('"')
            text = text[: d.start()]
        options.append(Option(m.group("short"), m.group("long"), m.group("type"), text.strip(), default))
    return options


def sections(text):
    """Splits a help text into its leading description and its titled blocks."""
    current = []
    blocks = {"": current}
    for line in text.splitlines():
        if re.match(r"^[A-Z][\w ]*:$", line):
            current = blocks.setdefault(line[:-1], [])
        else:
            current.append(line)
    return blocks


def read_command(binary, words):
    blocks = sections(run_help(binary, words))
    long_text = "\n".join(blocks[""]).strip()
    usage = [u.strip() for u in blocks.get("Usage", []) if u.strip()]
    commands = []
    for line in blocks.get("Available Commands", []):
        m = COMMAND_LINE.match(line)
        if m:
            commands.append((m.group("name"), m.group("text").strip()))
    cmd = Command(words, long_text, usage, commands, parse_options(blocks.get("Flags", [])),
                  parse_options(blocks.get("Global Flags", [])))
    for name, _ in commands:
        cmd.children.append(read_command(binary, words + [name]))
    return cmd


def walk(cmd):
    yield cmd
    for child in cmd.children:
        yield from walk(child)


# ---- manual page --------------------------------------------------------------------------------

def roff(text):
    text = text.replace("\\", "\\e")
    lines = []
    for line in text.split("\n"):
        if line.startswith((".", "'")):
            line = "\\&" + line
        lines.append(line)
    return "\n".join(lines)


def value_name(opt):
    kind = opt.completion()
    if kind in ("dir", "file"):
        return kind.upper()
    if opt.vtype == "int":
        return "N"
    if opt.vtype == "strings":
        return opt.long.upper() + ",..."
    return opt.long.split("-")[-1].upper()


def roff_option(opt):
    name = f"\\fB\\-\\-{opt.long}\\fR"
    if opt.short:
        name = f"\\fB\\-{opt.short}\\fR, " + name
    if opt.takes_value():
        name += f" \\fI{value_name(opt)}\\fR"
    text = roff(opt.text)
    if not text.endswith("."):
        text += "."
    default = opt.shown_default()
    if default:
        text += f"\nDefault: {roff(default)}."
    return f".TP\n{name}\n{text}\n"


def man_commands(root):
    out = []
    root_options = {o.long for o in root.flags}
    for cmd in walk(root):
        if not cmd.words:
            continue
        inherited = {o.long for o in cmd.global_flags}
        out.append(f'.SS "kavrel {" ".join(cmd.words)}"\n')
        out.append(".nf\n" + "\n".join(roff(u) for u in cmd.usage) + "\n.fi\n")
        out.append(".PP\n" + roff(cmd.long_text) + "\n")
        own = [o for o in cmd.flags if o.long not in inherited]
        if own:
            out.append(".PP\nOptions (they apply to the commands below this one too):\n"
                       if cmd.children else ".PP\nOptions:\n")
            out.extend(roff_option(o) for o in own)
        above = [o for o in cmd.global_flags if o.long not in root_options]
        if above:
            out.append(".PP\nAlso takes the options of the commands above it: " +
                       ", ".join(f"\\fB\\-\\-{o.long}\\fR" for o in above) + ".\n")
    return "".join(out)


def man_page(root, template, version):
    text = template.replace("@VERSION@", version)
    text = text.replace("@GLOBAL_OPTIONS@", "".join(roff_option(o) for o in root.flags))
    text = text.replace("@COMMANDS@", man_commands(root))
    return text


# ---- completions --------------------------------------------------------------------------------

def path_key(cmd):
    # bash refuses an empty key in an associative array, so every key starts with the program's name.
    return " ".join(["kavrel", *cmd.words])


def option_words(opts):
    words = []
    for o in opts:
        words.append(f"--{o.long}")
        if o.short:
            words.append(f"-{o.short}")
    return words


def value_option_kinds(root):
    """Every value-taking option spelling, with what its value completes to."""
    kinds = {}
    for cmd in walk(root):
        for o in cmd.all_options():
            if not o.takes_value():
                continue
            kind = o.completion()
            kind = " ".join(kind) if isinstance(kind, list) else (kind or "")
            for spelling in [f"--{o.long}"] + ([f"-{o.short}"] if o.short else []):
                kinds[spelling] = kind
    return kinds


def sh_quote(s):
    return "'" + s.replace("'", "'\\''") + "'"


def bash_completion(root):
    subs, opts = [], []
    for cmd in walk(root):
        key = sh_quote(path_key(cmd))
        names = " ".join(name for name, _ in cmd.commands)
        subs.append(f"    [{key}]={sh_quote(names)}")
        opts.append(f"    [{key}]={sh_quote(' '.join(option_words(cmd.all_options()) + ['--help', '-h']))}")
    kinds = [f"    [{sh_quote(k)}]={sh_quote(v)}" for k, v in sorted(value_option_kinds(root).items())]
    return f"""# bash completion for kavrel                                 -*- shell-script -*-
# Generated from the program's help by dist/gen_docs.py.

_kavrel() {{
    local -A subs=(
{chr(10).join(subs)}
    )
    local -A opts=(
{chr(10).join(opts)}
    )
    # Options that take a value: "dir", "file", a list of words, or "" for free text.
    local -A values=(
{chr(10).join(kinds)}
    )
    local cur=${{COMP_WORDS[COMP_CWORD]}} path=kavrel word i
    COMPREPLY=()

    # The command words typed so far; a value after its option is no command word,
    # and the words after "help" name the command to explain.
    local help=0
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${{COMP_WORDS[i]}}
        if [[ -n ${{values[$word]+set}} ]]; then
            # bash splits "--opt=value" into "--opt", "=" and "value".
            [[ ${{COMP_WORDS[i + 1]}} == = ]] && ((i++))
            ((i++))
        elif [[ $word != -* && " ${{subs[$path]}} " == *" $word "* ]]; then
            if [[ $path == kavrel && $word == help ]]; then help=1; else path="$path $word"; fi
        fi
    done
    if ((help)); then
        [[ $cur == -* ]] || {{ COMPREPLY=($(compgen -W "${{subs[$path]}}" -- "$cur")); return 0; }}
        path="kavrel help"
    fi

    local prev=""
    ((COMP_CWORD > 1)) && prev=${{COMP_WORDS[COMP_CWORD - 1]}}
    if [[ $cur == = ]]; then
        cur=""
    elif [[ $prev == = ]] && ((COMP_CWORD > 2)); then
        prev=${{COMP_WORDS[COMP_CWORD - 2]}}
    fi
    if [[ -n $prev && -n ${{values[$prev]+set}} ]]; then
        case ${{values[$prev]}} in
            dir) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -d -- "$cur")) ;;
            file) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- "$cur")) ;;
            "") ;;
            *) COMPREPLY=($(compgen -W "${{values[$prev]}}" -- "$cur")) ;;
        esac
        return 0
    fi
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "${{opts[$path]}}" -- "$cur"))
    else
        COMPREPLY=($(compgen -W "${{subs[$path]}}" -- "$cur"))
    fi
    return 0
}} &&
    complete -F _kavrel kavrel
"""


def zsh_spec(o):
    text = o.text.replace("\\", "\\\\").replace("'", "'\\''").replace("[", "\\[").replace("]", "\\]").replace(":", "\\:")
    action = ""
    if o.takes_value():
        kind = o.completion()
        if kind == "dir":
            action = ":folder:_files -/"
        elif kind == "file":
            action = ":file:_files"
        elif isinstance(kind, list):
            action = f":{o.long}:({' '.join(kind)})"
        else:
            action = f":{o.vtype}: "
    if o.vtype == "strings":
        # A list option may be given again, in either spelling.
        spellings = f"{{-{o.short},--{o.long}}}" if o.short else f"--{o.long}"
        return f"'*'{spellings}'[{text}]{action}'"
    if o.short:
        return f"'(-{o.short} --{o.long})'{{-{o.short},--{o.long}}}'[{text}]{action}'"
    return f"'--{o.long}[{text}]{action}'"


def zsh_completion(root):
    cases, subs = [], []
    for cmd in walk(root):
        key = path_key(cmd)
        described = " ".join(sh_quote(f"{n}:{t}".replace("\\", "\\\\")) for n, t in cmd.commands)
        subs.append(f"    {sh_quote(key)} {sh_quote(' '.join(n for n, _ in cmd.commands))}")
        specs = " \\\n        ".join(zsh_spec(o) for o in cmd.all_options())
        cases.append(f"    {sh_quote(key)})\n      commands=({described})\n      specs=(\n        {specs}\n      ) ;;")
    kinds = " ".join(f"{sh_quote(k)} 1" for k in sorted(value_option_kinds(root)))
    return f"""#compdef kavrel
# zsh completion for kavrel. Generated from the program's help by dist/gen_docs.py.

_kavrel() {{
  local -A subs values
  subs=(
{chr(10).join(subs)}
  )
  values=({kinds})
  local cmdpath=kavrel word
  local -i i help=0
  for (( i = 2; i < CURRENT; i++ )); do
    word=${{words[i]}}
    if (( ${{+values[$word]}} )); then
      (( i++ ))
    elif [[ $word != -* && " ${{subs[$cmdpath]}} " == *" $word "* ]]; then
      if [[ $cmdpath == kavrel && $word == help ]]; then help=1; else cmdpath="$cmdpath $word"; fi
    fi
  done
  if (( help )); then
    if [[ $PREFIX != -* ]]; then
      local -a next; next=(${{=subs[$cmdpath]}})
      compadd -a next
      return
    fi
    cmdpath="kavrel help"
  fi

  local -a commands specs
  case $cmdpath in
{chr(10).join(cases)}
  esac
  if [[ $PREFIX != -* ]] && (( ${{#commands}} )) && ! (( ${{+values[${{words[CURRENT-1]}}]}} )); then
    _describe -t commands 'kavrel command' commands
  else
    _arguments -s : $specs '*: :'
  fi
}}

_kavrel "$@"
"""


def main():
    if len(sys.argv) != 5:
        sys.exit("usage: gen_docs.py KAVREL_BINARY MAN_TEMPLATE VERSION OUT_DIR")
    binary, template_path, version, out_dir = sys.argv[1:]
    root = read_command(binary, [])
    with open(template_path, encoding="utf-8") as f:
        template = f.read()
    os.makedirs(out_dir, exist_ok=True)
    page = man_page(root, template, version)
    # Packaged manual pages are compressed; a fixed time stamp keeps the build reproducible.
    with gzip.GzipFile(os.path.join(out_dir, "kavrel.1.gz"), "wb", compresslevel=9, mtime=0) as f:
        f.write(page.encode("utf-8"))
    outputs = {
        "kavrel.1": page,
        "kavrel.bash": bash_completion(root),
        "_kavrel": zsh_completion(root),
    }
    for name, text in outputs.items():
        with open(os.path.join(out_dir, name), "w", encoding="utf-8") as f:
            f.write(text)


if __name__ == "__main__":
    main()
