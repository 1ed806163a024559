#!/usr/bin/env python3
"""The README and the pages under docs/: every relative link names a file of the repository, and
every #anchor a heading of the page it points into (as GitHub makes anchors of headings), so
that moving a section cannot leave a link behind. Prints each broken link; exit status 1 if any.

    links_resolve.py SOURCE_DIR
"""
import os
import re
import sys

LINK = re.compile(r"\]\(([^)\s]+)\)")


def anchors(path):
    """The anchors of a Markdown file's headings: lower case, punctuation dropped, blanks as -."""
    found = set()
    with open(path, encoding="utf-8") as page:
        fenced = False
        for line in page:
            if line.startswith("```"):
                fenced = not fenced
            if fenced or not line.startswith("#"):
                continue
            title = line.lstrip("#").strip().lower()
            slug = re.sub(r"[^\w\- ]", "", title).replace(" ", "-")
            found.add(slug)
    return found


def broken_links(source, page):
    where = os.path.dirname(page)
    problems = []
    with open(page, encoding="utf-8") as text:
        body = text.read()
    for target in LINK.findall(body):
        if re.match(r"^[a-z]+:", target):  # https:, mailto:: not ours to check
            continue
        path, _, anchor = target.partition("#")
        file = os.path.normpath(os.path.join(where, path)) if path else page
        if not file.startswith(source) or not os.path.exists(file):
            problems.append(f"{os.path.relpath(page, source)}: {target}: no such file")
            continue
        if anchor and file.endswith(".md") and anchor not in anchors(file):
            problems.append(f"{os.path.relpath(page, source)}: {target}: no such heading")
    return problems


def main():
    source = os.path.abspath(sys.argv[1])
    pages = [os.path.join(source, "README.md")]
    docs = os.path.join(source, "docs")
    pages += sorted(os.path.join(docs, name) for name in os.listdir(docs) if name.endswith(".md"))
    problems = [problem for page in pages for problem in broken_links(source, page)]
    for problem in problems:
        print(problem)
    # Every page of docs/ is reached from the front page.
    with open(pages[0], encoding="utf-8") as front:
        linked = set(LINK.findall(front.read()))
    for page in pages[1:]:
        name = "docs/" + os.path.basename(page)
        if not any(target.split("#")[0] == name for target in linked):
            print(f"README.md does not link {name}")
            problems.append(name)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
