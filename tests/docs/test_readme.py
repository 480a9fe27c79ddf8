#!/usr/bin/env python3
"""README.txt of the Windows downloads as packaging/windows/readme.py makes it from docs/windows.md:
small page sets with one rule each (a section taken in, lines and sections left out, links made
text, a table made entries, a heading that is not there refused), and the repository's own guide
made into a README that links nowhere.

  test_readme.py --root SOURCE_FOLDER [unittest arguments]
"""
import argparse
import pathlib
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "packaging" / "windows"))
import readme  # noqa: E402

ROOT = None


class Rules(unittest.TestCase):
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


class Repository(unittest.TestCase):
    def test_the_windows_guide_makes_a_readme_that_links_nowhere(self):
        text = readme.readme(pathlib.Path(ROOT) / "docs" / "windows.md")
        for markup in ("](", "<!--", "```", ".md", ".png", "/usr/", "$XDG", "udev"):
            self.assertNotIn(markup, text)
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
