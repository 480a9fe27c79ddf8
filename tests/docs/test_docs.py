#!/usr/bin/env python3
"""The README and the guides under docs/: the README fits on a screen, and every relative link and
image of README.md and docs/*.md leads to a file of the repository (not one the build or a run
makes, which git ignores), every anchor to a heading of the Markdown file it names.

  test_docs.py --root SOURCE_FOLDER [unittest arguments]

Repository checks the project's own pages; Checker runs the same check on small page sets with
one fault each, so that a check that finds nothing cannot pass for one that works. ReadmeRules
and WindowsReadme do the same for README.txt of the Windows downloads, which
packaging/windows/readme.py makes from docs/windows.md: it links nowhere.
"""
import argparse
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import unittest

# What makes the Windows downloads' README.txt from docs/windows.md, and the anchors of headings
# as it finds them.
sys.dont_write_bytecode = True
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "packaging" / "windows"))
import readme  # noqa: E402
from readme import slug  # noqa: E402

# What the Windows check finds foreign in a download's texts: Linux's, and the repository's markup.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "windows"))
from check_download import FOREIGN  # noqa: E402

README_LINE_LIMIT = 200

FENCE = re.compile(r"^ {0,3}(```|~~~)")
CODE_SPAN = re.compile(r"(`+).+?\1")
# [text](target "title") and ![alt](target); the text may hold a code span with brackets.
INLINE_LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
# [label]: target, the definition of a reference link.
DEFINITION = re.compile(r"^ {0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+\"[^\"]*\")?\s*$")
HEADING = re.compile(r"^ {0,3}#{1,6}\s+(.*?)\s*#*\s*$")
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


def prose_lines(text):
    """The lines outside fenced code blocks, with their numbers; code spans blanked."""
    fence = None
    for number, line in enumerate(text.splitlines(), 1):
        opened = FENCE.match(line)
        if fence is None and opened:
            fence = opened.group(1)
        elif fence is not None:
            if line.strip().startswith(fence):
                fence = None
        else:
            yield number, CODE_SPAN.sub(lambda span: " " * len(span.group(0)), line)


def anchors(text):
    """Every anchor of a Markdown page; a repeated heading gets -1, -2, ... as the host does."""
    found = set()
    seen = {}
    for _, line in prose_lines(text):
        heading = HEADING.match(line)
        if not heading:
            continue
        base = slug(heading.group(1))
        count = seen.get(base, 0)
        seen[base] = count + 1
        found.add(base if count == 0 else f"{base}-{count}")
    return found


def links(text):
    """(line number, target) of every inline link, image and reference definition."""
    for number, line in prose_lines(text):
        definition = DEFINITION.match(line)
        if definition:
            yield number, definition.group(1)
            continue
        for link in INLINE_LINK.finditer(line):
            yield number, link.group(1)


def ignored_by_git(root, paths):
    """The paths git ignores (build outputs, run folders); none when root is no git checkout."""
    if not paths:
        return set()
    answer = subprocess.run(["git", "-C", root, "check-ignore", "--stdin"], input="\n".join(paths),
                            capture_output=True, text=True)
    if answer.returncode not in (0, 1):
        return set()
    return set(answer.stdout.splitlines())


def pages(root):
    """README.md and docs/*.md, relative to root."""
    docs = os.path.join(root, "docs")
    guides = sorted(f"docs/{name}" for name in os.listdir(docs) if name.endswith(".md")) if os.path.isdir(docs) else []
    return ["README.md", *guides]


def problems(root):
    """Every fault of the pages below root, one line each."""
    found = []
    texts = {}
    for page in pages(root):
        with open(os.path.join(root, page), encoding="utf-8") as f:
            texts[page] = f.read()
    readme_lines = len(texts["README.md"].splitlines())
    if readme_lines > README_LINE_LIMIT:
        found.append(f"README.md: {readme_lines} lines, more than {README_LINE_LIMIT}")
    files = []
    for page, text in texts.items():
        folder = os.path.dirname(page)
        for number, target in links(text):
            where = f"{page}:{number}: {target}"
            if not target:
                found.append(f"{where}: empty link")
                continue
            if SCHEME.match(target):
                continue
            path, _, anchor = target.partition("#")
            named = os.path.normpath(os.path.join(folder, path)) if path else page
            if named == ".." or named.startswith("../") or os.path.isabs(path):
                found.append(f"{where}: outside the repository")
                continue
            full = os.path.join(root, named)
            if not os.path.exists(full):
                found.append(f"{where}: no such file {named}")
                continue
            files.append((where, named))
            if anchor:
                if not named.endswith(".md"):
                    found.append(f"{where}: an anchor into {named}, which is no Markdown page")
                    continue
                if named not in texts:
                    with open(full, encoding="utf-8") as f:
                        texts[named] = f.read()
                if anchor not in anchors(texts[named]):
                    found.append(f"{where}: {named} has no heading #{anchor}")
    ignored = ignored_by_git(root, sorted({named for _, named in files}))
    found += [f"{where}: {named} is ignored by git, not part of the repository" for where, named in files
              if named in ignored]
    return found


class Repository(unittest.TestCase):
    def test_readme_and_guides(self):
        self.assertEqual(problems(ROOT), [])


class Checker(unittest.TestCase):
    def page_set(self, files):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        subprocess.run(["git", "init", "-q", folder.name], check=True)
        for name, text in {"docs/guide.md": "# Guide\n", ".gitignore": "build/\n", **files}.items():
            os.makedirs(os.path.dirname(os.path.join(folder.name, name)), exist_ok=True)
            with open(os.path.join(folder.name, name), "w", encoding="utf-8") as f:
                f.write(text)
        return folder.name

    def test_faults_are_found_and_sound_pages_pass(self):
        sound_readme = (
            "# Title\n\n## Quick start\n\n## Quick start\n\n"
            "![shot](docs/shot.png) [guide](docs/guide.md#guide) [again](#quick-start-1) [web](https://example.org/x)\n"
            "`[not a link](nowhere.md)` and [`a [code] span`](docs/guide.md)\n"
            "```\n[in a block](nowhere.md)\n```\n"
        )
        rows = [
            # name, files besides docs/guide.md, the problem expected (None: no problem)
            ("sound pages", {"README.md": sound_readme, "docs/shot.png": ""}, None),
            ("README of exactly the limit", {"README.md": "line\n" * README_LINE_LIMIT}, None),
            ("README past the limit", {"README.md": "line\n" * (README_LINE_LIMIT + 1)},
             f"README.md: {README_LINE_LIMIT + 1} lines"),
            ("a missing file", {"README.md": "[x](docs/gone.md)\n"}, "README.md:1: docs/gone.md: no such file"),
            ("an empty link", {"README.md": "[x]()\n"}, "README.md:1: : empty link"),
            ("a missing image", {"README.md": "\n![x](docs/gone.png)\n"}, "README.md:2: docs/gone.png: no such file"),
            ("a guide's link relative to its own folder", {"README.md": "", "docs/other.md": "[x](docs/guide.md)\n"},
             "docs/other.md:1: docs/guide.md: no such file docs/docs/guide.md"),
            ("a reference definition", {"README.md": "[x]\n\n[x]: docs/gone.md\n"}, "no such file docs/gone.md"),
            ("an anchor into another page", {"README.md": "[x](docs/guide.md#nothing)\n"},
             "docs/guide.md has no heading #nothing"),
            ("an anchor of the same page", {"README.md": "# One\n[x](#two)\n"}, "README.md has no heading #two"),
            ("a heading only inside a code block", {"README.md": "```\n# Two\n```\n[x](#two)\n"},
             "README.md has no heading #two"),
            ("an anchor into a file that is no page", {"README.md": "[x](.gitignore#top)\n"}, "no Markdown page"),
            ("a link out of the repository", {"README.md": "[x](../README.md)\n"}, "outside the repository"),
            ("a link into the build", {"README.md": "[x](build/bin/tool)\n", "build/bin/tool": ""},
             "build/bin/tool is ignored by git"),
        ]
        for name, files, expected in rows:
            with self.subTest(name):
                found = problems(self.page_set(files))
                if expected is None:
                    self.assertEqual(found, [])
                else:
                    self.assertEqual(len(found), 1, found)
                    self.assertIn(expected, found[0])


class ReadmeRules(unittest.TestCase):
    """The rules by which packaging/windows/readme.py makes README.txt, on small page sets with one each."""

    def made(self, pages):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        for name, text in pages.items():
            (pathlib.Path(folder.name) / name).write_text(text, encoding="utf-8")
        return readme.readme(pathlib.Path(folder.name) / "windows.md")

    def test_each_rule(self):
        other = "# Other\n\n## Kept section\n\nKept text with `./Data/Temp/` in it.\n\n## Next section\n\nNot taken.\n"
        rows = [
            # name, windows.md, what README.txt holds, what it does not
            ("a section taken in", "# Guide\n<!-- include other.md#kept-section -->\n",
             ["Kept section\n============", "Kept text with .\\Data\\Temp\\ in it."], ["Not taken", "include"]),
            ("a line left out", "# Guide\n\nFor Windows.\nFor Linux alone. <!-- not in README.txt -->\n",
             ["For Windows."], ["For Linux", "<!--"]),
            ("a section left out", "# Guide\n\n## Tried\n<!-- section not in README.txt -->\n\nSaid.\n\n### Deeper\n\nToo.\n"
             "\n## After\n\nStays.\n", ["After", "Stays."], ["Tried", "Said.", "Too."]),
            ("links made text", "# Guide\n\nSee [the other](other.md#kept-section), [the site](https://example.org/x) "
             "and [hardware.md].\n\n[hardware.md]: hardware.md\n![a picture](shot.png)\n",
             ["See the other, the site (https://example.org/x) and hardware.md."], ["](", "shot.png", "[hardware.md]:"]),
            ("a table made entries", "# Guide\n\n| message | what to do |\n| --- | --- |\n| \"PROG\" grey | its tool tip |\n",
             ['* "PROG" grey\n    what to do: its tool tip'], ["| ---"]),
        ]
        for name, page, holds, lacks in rows:
            with self.subTest(name):
                text = self.made({"windows.md": page, "other.md": other})
                for said in holds:
                    self.assertIn(said, text)
                for said in lacks:
                    self.assertNotIn(said, text)

    def test_a_heading_that_is_not_there_is_refused(self):
        with self.assertRaisesRegex(readme.Fault, "has no heading #gone"):
            self.made({"windows.md": "# Guide\n<!-- include other.md#gone -->\n", "other.md": "# Other\n"})


class WindowsReadme(unittest.TestCase):
    def test_the_windows_guide_makes_a_readme_that_links_nowhere(self):
        text = readme.readme(pathlib.Path(ROOT) / "docs" / "windows.md")
        self.assertEqual(sorted({match.group(0) for match in FOREIGN.finditer(text)}), [])
        self.assertTrue(all(len(line) <= 100 or line.startswith("    ") for line in text.splitlines()),
                        "a line of text past 100 columns")


def main():
    global ROOT
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    options, rest = parser.parse_known_args()
    ROOT = options.root
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
