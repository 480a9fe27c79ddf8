#!/usr/bin/env python3
"""README.txt of the Windows downloads, made from docs/windows.md: the guide that a Windows
operator reads in the unpacked zip or the installed program's folder, with nothing else to hand.

  readme.py SOURCE.md OUTPUT.txt

- A line "<!-- include PAGE.md#anchor -->" takes that section of another guide: its heading and
  all up to the next heading of its level or above.
- A line that carries "<!-- not in README.txt -->" is left out: what only a reader of the
  repository needs, or what holds on Linux alone; a heading followed by the line
  "<!-- section not in README.txt -->", its whole section.
- Markdown becomes text for Notepad: headings underlined; a link its text (a web address after
  it); images, comments and emphasis gone; code spans without backticks; the working folder's
  paths with backslashes, as Windows writes them (./Data/Backup/ becomes .\\Data\\Backup\\); code
  blocks indented; each row of a table an entry that names its columns; paragraphs and list items
  wrapped at 100 columns. Line ends are the packaging's to set.

An include of a page or a heading that is not there ends it with status 1, naming it.
"""
import pathlib
import re
import sys
import textwrap

WIDTH = 100
INCLUDE = re.compile(r"^<!-- include (\S+?)#(\S+) -->$")
OMIT = "<!-- not in README.txt -->"
OMIT_SECTION = "<!-- section not in README.txt -->"
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
FENCE = re.compile(r"^ {0,3}(```|~~~)")
DEFINITION = re.compile(r"^ {0,3}\[([^\]]+)\]:\s*\S+")
LIST_ITEM = re.compile(r"^(\s*)([-*]|\d+\.)\s+")


class Fault(Exception):
    pass


def slug(heading):
    """The anchor a heading gets, as the repository host makes it: lower case, markup and
    punctuation dropped, spaces as hyphens."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading).replace("`", "").lower()
    text = "".join(c for c in text if c.isalnum() or c in " -_")
    return text.replace(" ", "-")


def headings(lines):
    """Each line with its heading match, None for a line that is none or stands in a code block."""
    fence = None
    for line in lines:
        opened = FENCE.match(line)
        if opened:
            fence = None if fence else opened.group(1)
        yield line, None if fence or opened else HEADING.match(line)


def section(page, anchor):
    """The lines of the section of `page` whose heading has `anchor`."""
    if not page.is_file():
        raise Fault(f"no page {page} to include #{anchor} from")
    lines = page.read_text(encoding="utf-8").splitlines()
    start, level = None, 0
    for number, (_, heading) in enumerate(headings(lines)):
        if not heading:
            continue
        if start is None and slug(heading.group(2)) == anchor:
            start, level = number, len(heading.group(1))
        elif start is not None and len(heading.group(1)) <= level:
            return lines[start:number]
    if start is None:
        raise Fault(f"{page} has no heading #{anchor}")
    return lines[start:]


def expand(page, lines):
    """The lines with every include taken in, and every line and section left out that is marked so."""
    out = []
    left_out = None  # the level of the heading whose section is being left out
    for number, (line, heading) in enumerate(headings(lines)):
        if left_out is not None:
            if not heading or len(heading.group(1)) > left_out:
                continue
            left_out = None
        if heading and number + 1 < len(lines) and lines[number + 1].strip() == OMIT_SECTION:
            left_out = len(heading.group(1))
            continue
        include = INCLUDE.match(line.strip())
        if include:
            other = page.parent / include.group(1)
            out += expand(other, section(other, include.group(2)))
        elif OMIT not in line:
            out.append(line)
    return out


def windows_paths(text):
    """A word that is a path in the working folder ("./Data/Backup/", "(./dll/CH341DLL.DLL,") with
    backslashes; "read 1/2" and web addresses stay."""
    def word(found):
        path = found.group(0).lstrip("(\"'")
        return found.group(0).replace("/", "\\") if path.startswith(("./", "Data/", "dll/")) else found.group(0)

    return re.sub(r"\S+", word, text)


def inline(text, labels):
    """One line of Markdown as text."""
    text = re.sub(r"<!--.*?-->", "", text)
    text = re.sub(r"!\[[^\]]*\]\([^)]*\)", "", text)
    spans = []

    def keep(span):
        spans.append(span.group(2).strip())
        return f"\0{len(spans) - 1}\0"

    text = re.sub(r"(`+)(.+?)\1", keep, text)

    def link(found):
        words, target = found.group(1), found.group(2)
        return f"{words} ({target})" if re.match(r"https?://", target) and words != target else words

    text = re.sub(r"\[([^\]]+)\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)", link, text)
    text = re.sub(r"\[([^\]]+)\]\[[^\]]*\]", r"\1", text)
    text = re.sub(r"\[([^\]]+)\](?!\()", lambda m: m.group(1) if m.group(1).lower() in labels else m.group(0), text)
    text = text.replace("**", "")
    text = windows_paths(text)
    return re.sub(r"\0(\d+)\0", lambda m: windows_paths(spans[int(m.group(1))]), text)


def cells(row):
    return [cell.strip() for cell in re.split(r"(?<!\\)\|", row.strip().strip("|"))]


def table(rows, labels):
    """A table's rows, each an entry: its first cell, then each other one after its column's name."""
    names = [inline(cell, labels) for cell in cells(rows[0])]
    out = []
    for row in rows[2:]:
        values = [inline(cell, labels) for cell in cells(row)]
        out += textwrap.wrap(values[0], WIDTH, initial_indent="* ", subsequent_indent="  ")
        for name, value in zip(names[1:], values[1:]):
            # A column named "what" says nothing of its own.
            said = value if name == "what" else f"{name}: {value}"
            if value:
                out += textwrap.wrap(said, WIDTH, initial_indent="    ", subsequent_indent="      ")
        out.append("")
    return out


def text_of(lines):
    """The Markdown lines as the text of README.txt."""
    labels = {m.group(1).lower() for m in map(DEFINITION.match, lines) if m}
    out, block, fence = [], [], None

    def flush():
        if not block:
            return
        marker = LIST_ITEM.match(block[0])
        words = " ".join(inline(line, labels).strip() for line in block)
        if marker:
            hang = " " * (len(marker.group(0)) - len(marker.group(1)))
            body = words[len(marker.group(0).strip()):].strip()
            out.extend(textwrap.wrap(body, WIDTH, initial_indent=marker.group(2).ljust(len(hang)), subsequent_indent=hang))
        else:
            out.extend(textwrap.wrap(words, WIDTH, break_long_words=False, break_on_hyphens=False))
        block.clear()

    at = 0
    while at < len(lines):
        line = lines[at]
        at += 1
        opened = FENCE.match(line)
        if fence or opened:
            if opened:
                flush()
                fence = None if fence else opened.group(1)
                if not fence:
                    out.append("")
            else:
                out.append("    " + line)
            continue
        heading = HEADING.match(line)
        if not line.strip() or heading or line.lstrip().startswith("|") or DEFINITION.match(line):
            flush()
        if heading:
            title = inline(heading.group(2), labels)
            out += ["", title, ("=" if len(heading.group(1)) <= 2 else "-") * len(title), ""]
        elif line.lstrip().startswith("|"):
            rows = [line]
            while at < len(lines) and lines[at].lstrip().startswith("|"):
                rows.append(lines[at])
                at += 1
            out += table(rows, labels)
        elif not line.strip() or DEFINITION.match(line):
            out.append("")
        else:
            if LIST_ITEM.match(line):
                flush()
            block.append(line)
    flush()
    text = re.sub(r"\n{3,}", "\n\n", "\n".join(out).strip() + "\n")
    # Notepad before Windows 10 1903 takes a file without this mark for the ANSI code page.
    return text if text.isascii() else "\ufeff" + text


def readme(source):
    source = pathlib.Path(source)
    return text_of(expand(source, source.read_text(encoding="utf-8").splitlines()))


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        text = readme(sys.argv[1])
    except Fault as fault:
        print(f"readme.py: {fault}", file=sys.stderr)
        return 1
    pathlib.Path(sys.argv[2]).write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
