#!/usr/bin/env python3
"""The facts that the documents show in more than one place agree with their
home: the run statuses of the README's table, the manual page's EXIT STATUS
and the Windows readme's table are the tool's (src/record_copy.hpp), each
with its POSIX exit code; every version the documents name is the project's
(CMakeLists.txt, given as --version and --build); DEVELOPING.md lists
what each part of scripts/test-all.sh that a missing tool skips needs; and
the README shares no sentence with a manual page, each said in one place."""

import argparse
import re
import sys


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def tool_statuses(header):
    """The RUN_STATUS_* values of the header, in their order."""
    return [int(v) for v in re.findall(r"^constexpr int RUN_STATUS_\w+ = (-?\d+);", read(header), re.M)]


def readme_table(text):
    """(status, exit code) of each row of the README's status table."""
    return [(int(s), int(c)) for s, c in re.findall(r"^\| (-?\d+) \| (\d+) \|", text, re.M)]


def manual_table(text):
    """(status, exit code) of each entry of the manual page's EXIT STATUS; the
    exit code of 0 is 0."""
    section = re.search(r"^\.SH EXIT STATUS\n(.*?)^\.SH ", text, re.S | re.M)
    if not section:
        return []
    rows = []
    for line in re.findall(r"^\.TP\n(.*)$", section.group(1), re.M):
        found = re.fullmatch(r'\.BR? (\\?-?\d+)(?: " \((?:exit code )?(\d+)\)")?', line)
        if not found:
            rows.append((None, line))
            continue
        status = int(found.group(1).replace("\\", ""))
        rows.append((status, int(found.group(2)) if found.group(2) else 0))
    return rows


def windows_table(text):
    """The statuses of the Windows readme's %ERRORLEVEL% table."""
    section = re.search(r"^%ERRORLEVEL%.*?\n\n(.*?)\n\n", text, re.S | re.M)
    return [int(s) for s in re.findall(r"^ +(-?\d) ", section.group(1), re.M)] if section else []


def version_problems(name, text, version, build):
    """Every version that the text names, next to what it names."""
    problems = []
    for pattern in (r"korvandel_(\S+?)_\*\.deb", r"korvandel-(\S+?)-win32", r'"korvandel (\S+)" "User Commands"',
                    r"Version (\S+) \(\d+\)"):
        for found in re.findall(pattern, text):
            if found != version:
                problems.append("%s names version %s (%s), the project's is %s" % (name, found, pattern, version))
    for found in re.findall(r"Version \S+ \((\d+)\)", text):
        if found != build:
            problems.append("%s names build (%s), the project's is (%s)" % (name, found, build))
    return problems


# A stretch of this many words in both the README and a manual page is one
# sentence said twice.
SHARED_WORDS = 12

GROFF_GLYPHS = {"('e": "\u00e9", "(`a": "\u00e0", "(aq": "'", "(bu": "", "(co": "(c)"}


def manual_prose(text):
    """The text a manual page shows, without its markup or its examples (.nf
    to .fi): the words of font macros kept, other requests dropped."""
    prose = []
    verbatim = False
    for line in text.splitlines():
        line = re.sub(r'\\".*', "", line)
        request = re.match(r"^[.'](\w+)\s*(.*)", line)
        if request and request.group(1) in ("nf", "fi"):
            verbatim = request.group(1) == "nf"
            continue
        if verbatim:
            continue
        if request:
            name, rest = request.groups()
            if name in ("B", "I", "BR", "BI", "IB", "IR", "RB", "RI", "SH", "SS"):
                line = re.sub(r'"([^"]*)"', r"\1", rest) if name in ("B", "I", "SH", "SS") else \
                    "".join(a or b for a, b in re.findall(r'"([^"]*)"|(\S+)', rest))
            else:
                continue
        elif line.startswith("."):
            continue
        prose.append(line)
    text = "\n".join(prose)
    text = re.sub(r"\\(\(..|\('e|\(`a)", lambda m: GROFF_GLYPHS.get(m.group(1), " "), text)
    text = re.sub(r"\\f(\(..|\[[^]]*\]|.)", "", text)
    return re.sub(r"\\([-e&%]|\s)", lambda m: {"-": "-", "e": "\\", " ": " "}.get(m.group(1), ""), text)


def readme_prose(text):
    """The README's text without its code blocks and markup."""
    text = re.sub(r"^```.*?^```\n", "", text, flags=re.S | re.M)
    text = re.sub(r"\[([^]]*)\]\([^)]*\)", r"\1", text)
    return re.sub(r"[`*|#]", " ", text)


def sentences(text):
    """The words of each sentence, in lower case."""
    return [re.findall(r"[\w%]+", s.lower()) for s in re.split(r"[.!?:](?:\s+|$)", " ".join(text.split()))]


def shared_sentences(a, b, length=SHARED_WORDS):
    """The longest stretches of at least length words of one sentence of a
    that a sentence of b also holds."""
    seen = set()
    for words in sentences(b):
        seen.update(tuple(words[i:i + length]) for i in range(len(words) - length + 1))
    shared = []
    for words in sentences(a):
        i = 0
        while i + length <= len(words):
            if tuple(words[i:i + length]) not in seen:
                i += 1
                continue
            end = i + length
            while end < len(words) and tuple(words[end - length + 1:end + 1]) in seen:
                end += 1
            shared.append(" ".join(words[i:end]))
            i = end
    return shared


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--batch-manual", required=True)
    for option in ("--readme", "--manual", "--windows-readme", "--status-header", "--developing", "--test-all",
                   "--version", "--build"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    readme, manual = read(args.readme), read(args.manual)
    statuses = tool_statuses(args.status_header)
    want = [(s, s & 0xFF) for s in statuses]
    problems = []
    if not statuses:
        problems.append("no run status in %s" % args.status_header)
    for name, got in (("the README's status table", readme_table(readme)),
                      ("the manual page's EXIT STATUS", manual_table(manual))):
        if got != want:
            problems.append("%s gives %s, the tool's statuses and exit codes are %s" % (name, got, want))
    got = windows_table(read(args.windows_readme))
    if got != statuses:
        problems.append("the Windows readme's status table gives %s, the tool's statuses are %s" % (got, statuses))
    for name, text in (("the README", readme), ("the manual page", manual)):
        problems += version_problems(name, text, args.version, args.build)
    if not re.search(r"korvandel_\S+_\*\.deb", readme) or '"User Commands"' not in manual:
        problems.append("the README names no package, or the manual page no version")
    for page in (args.manual, args.batch_manual):
        for stretch in shared_sentences(readme_prose(readme), manual_prose(read(page))):
            problems.append("the README and %s both say \"%s\": say it in one of them"
                            % (page.rsplit("/", 1)[-1], stretch))
    developing = read(args.developing)
    for part in re.findall(r"^part (\S+) (?!true$)", read(args.test_all), re.M):
        if not re.search(r"^- `%s`: \S" % re.escape(part), developing, re.M):
            problems.append("DEVELOPING.md does not list what test-run part %s needs (\"- `%s`: ...\")" % (part, part))
    for problem in problems:
        print("docs: " + problem)
    if problems:
        return 1
    print("docs: the status tables, the versions and the list of what each part needs agree, and the README"
          " shares no sentence with a manual page")
    return 0


if __name__ == "__main__":
    sys.exit(main())
