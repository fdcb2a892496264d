#!/usr/bin/env python3
"""Writes the manual page korvane.1 from the help the built program prints and from the
README's examples, environment and files sections, so that the page has no text of its own to
keep up to date.

usage: manpage.py KORVANE README OUTPUT
"""
import os
import re
import subprocess
import sys


def help_text(program, topic):
    """The text of one help option, without the version banner."""
    env = dict(os.environ)
    env.pop("KRVADMIN", None)  # the catalogue beside the program, not a test one
    run = subprocess.run([program, topic], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                         check=True, text=True)
    lines = run.stdout.split("\n")
    rules = [i for i, line in enumerate(lines) if line == "=" * 70]
    if len(rules) < 2:
        sys.exit("manpage: no version banner in the output of %s %s" % (program, topic))
    return lines[rules[1] + 1:], lines[rules[0] + 2:rules[1]]


def escape(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + text if text[:1] in (".", "'") else text


def inline(text):
    """Markdown inline code and emphasis as roff fonts."""
    parts = re.split(r"(`[^`]*`)", text)
    out = []
    for part in parts:
        if part.startswith("`") and part.endswith("`") and len(part) > 1:
            out.append("\\fB" + escape(part[1:-1]) + "\\fR")
        else:
            part = re.sub(r"\*\*([^*]+)\*\*", lambda m: "\x01" + m.group(1) + "\x02", part)
            part = re.sub(r"\[([^\]]+)\]\([^)]*\)", r"\1", part)
            out.append(escape(part).replace("\x01", "\\fB").replace("\x02", "\\fR"))
    return "".join(out)


def indent_of(line):
    return len(line) - len(line.lstrip(" "))


def help_to_roff(lines):
    """Headings in capitals, option lines at indent 1 with their description below,
    paragraphs at indent 0; deeper indented lines (tables, lists) keep their layout."""
    out = []
    base = 0  # the indent of filled text: 0 in a paragraph, that of the description under an option
    item = -1  # the indent of the continued lines of a "- " list item
    verbatim = False

    def end_verbatim():
        nonlocal verbatim
        if verbatim:
            out.append(".fi")
            verbatim = False

    for i, line in enumerate(lines):
        stripped = line.strip()
        if not stripped:
            end_verbatim()
            base = 0
            out.append("")
            continue
        indent = indent_of(line)
        previous_blank = i == 0 or not lines[i - 1].strip()
        if previous_blank and indent == 1 and stripped.upper() == stripped and re.search("[A-Z]{3}", stripped):
            end_verbatim()
            out.append(".PP\n.B " + escape(stripped))
            continue
        if indent == 1 and stripped[:1] in "-@<":
            end_verbatim()
            out.append(".TP")
            option, _, rest = stripped.partition(" ")
            out.append("\\fB" + escape(option) + "\\fR" + (" " + escape(rest) if rest else ""))
            following = next((l for l in lines[i + 1:i + 2] if l.strip()), "")
            base = indent_of(following) if following and indent_of(following) > 1 else 4
            continue
        if previous_blank and out and out[-1] == "":
            out.append(".PP" if base == 0 else ".IP \"\" 4")
        if indent == base and stripped.startswith("- "):
            end_verbatim()
            item = base + 2
            out.append(".br")
            out.append(escape(stripped))
            continue
        if indent == item:
            out.append(escape(stripped))
            continue
        item = -1
        if indent > base:
            if not verbatim:
                out.append(".nf")
                verbatim = True
            out.append(escape(" " * (indent - base) + stripped))
        else:
            end_verbatim()
            out.append(escape(stripped))
    end_verbatim()
    return [line for line in out if line != ""]


def readme_sections(path):
    sections, current = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("## "):
                current = line[3:].strip()
                sections[current] = []
            elif current:
                sections[current].append(line)
    return sections


def markdown_to_roff(lines):
    out, in_code, paragraph = [], False, []

    def flush():
        if paragraph:
            out.append(".PP")
            out.extend(inline(p) for p in paragraph)
            paragraph.clear()

    for line in lines:
        if line.startswith("```"):
            flush()
            in_code = not in_code
            out.append(".PP\n.nf" if in_code else ".fi")
            continue
        if in_code:
            out.append(escape(line))
        elif line.startswith("|"):
            flush()
            cells = [c.strip() for c in line.strip("|").split("|")]
            if all(re.fullmatch(r":?-+:?", c) for c in cells):
                continue
            out.append(".TP\n" + inline(cells[0]) + "\n" + inline("; ".join(cells[1:])))
        elif line.startswith("- "):
            flush()
            out.append(".IP \\(bu 2\n" + inline(line[2:]))
        elif line.startswith("  ") and out and not paragraph:
            out.append(inline(line.strip()))
        elif not line.strip():
            flush()
        elif line.startswith("#"):
            flush()
        else:
            paragraph.append(line.strip())
    flush()
    return out


def example_lines(sections):
    """The example command lines of the README: the shell blocks of its Quick start."""
    lines, keep = [], False
    for line in sections.get("Quick start", []):
        if line.startswith("```"):
            keep = not keep
            continue
        if keep:
            # The comment above its command, to fit the page's width.
            command, _, comment = line.partition("#")
            if comment.strip():
                lines.append("# " + comment.strip())
            lines.append(command.rstrip())
    return lines


def main():
    program, readme, output = sys.argv[1:4]
    summary, banner = help_text(program, "-h")
    version = next((l.split(":", 1)[1].split("(")[0].strip() for l in banner if l.startswith("version")), "")
    usage = next(l for l in summary if l.startswith("usage:"))
    # The letters of the help sections, in the order the summary lists them.
    block, letters = False, []
    for line in summary:
        if "by its letter" in line:
            block = True
            continue
        if block and line.startswith("  korvane"):
            break
        if block:
            for letter in re.findall(r"(?:^|\s)([A-Za-z]) (?=[a-z])", line):
                title = re.search(r"(?:^|\s)%s ([a-z/ ]+?)(?=\s+[A-Za-z] [a-z]|\s*$)" % letter, line)
                letters.append((letter, title.group(1) if title else letter))
    description = []
    for line in summary[summary.index(usage) + 1:]:
        if line.startswith("Help:"):
            break
        description.append(line)

    sections = readme_sections(readme)
    page = [
        '.TH KORVANE 1 "" "korvane %s" "User Commands"' % escape(version),
        ".SH NAME",
        "korvane \\- phase vocoder: stretch, transpose, filter and analyse sounds",
        ".SH SYNOPSIS",
        "\\fBkorvane\\fR " + escape(usage.split(" ", 2)[2]),
        ".br",
        "\\fBkorvane \\-h\\fR[\\fIletter\\fR]",
        ".SH DESCRIPTION",
    ]
    page += help_to_roff(description)
    page += [".PP", "\\fBkorvane \\-h\\fIletter\\fR prints one group of options, \\fBkorvane \\-ha\\fR all of them;",
             "the groups below follow that order."]
    page.append(".SH OPTIONS")
    for letter, title in letters:
        page.append('.SS "%s (\\-h%s)"' % (escape(title[:1].upper() + title[1:]), letter))
        text, _ = help_text(program, "-h" + letter)
        page += help_to_roff(text)
    for title, heading in (("EXIT STATUS", "Exit status"), ("ENVIRONMENT", "Environment"),
                           ("FILES", "Files an input names")):
        if heading not in sections:
            sys.exit('manpage: README.md has no section "## %s"' % heading)
        page.append(".SH " + title)
        page += markdown_to_roff(sections[heading])
    examples = example_lines(sections)
    if not examples:
        sys.exit("manpage: README.md has no example lines under \"## Quick start\"")
    page.append(".SH EXAMPLES")
    page += markdown_to_roff(["```"] + examples + ["```"])
    with open(output, "w", encoding="utf-8") as f:
        f.write("\n".join(page) + "\n")


if __name__ == "__main__":
    main()
