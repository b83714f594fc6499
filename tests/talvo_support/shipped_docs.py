"""The documents a package ships, for the package suites: the README for
those who installed or unpacked it, and links between the documents that
find what they point at once shipped."""

import os
import re

PROGRAMS = ("talvoW6Client", "talvoW6Sim", "talvoW6Check")
_LINK = re.compile(r"\]\(([^)\s]+)\)")
_FENCE = re.compile(r"(?ms)^```.*?^```")


def _anchors(text):
    """The anchors of a Markdown text's headings, as GitHub makes them."""
    headings = re.findall(r"(?m)^#+\s+(.*?)\s*$", _FENCE.sub("", text))
    return {re.sub(r"[^\w\- ]", "", h.lower()).replace(" ", "-") for h in headings}


def broken_links(root):
    """Every link of a Markdown file below `root` to a file or heading that
    is not there, as "FILE: TARGET"."""
    broken = []
    for folder, _, names in os.walk(root):
        for name in sorted(n for n in names if n.endswith(".md")):
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8") as f:
                text = _FENCE.sub("", f.read())
            for target in _LINK.findall(text):
                if re.match(r"[a-z]+:", target):  # https:, mailto:
                    continue
                file, _, anchor = target.partition("#")
                found = os.path.normpath(os.path.join(folder, file)) if file else path
                ok = os.path.isfile(found)
                if ok and anchor:
                    with open(found, encoding="utf-8") as f:
                        ok = anchor in _anchors(f.read())
                if not ok:
                    broken.append(f"{os.path.relpath(path, root)}: {target}")
    return broken


def readme_faults(text):
    """What a package's README lacks or should not have: the build tree's
    paths and scripts, which its reader does not have, and a program or the
    dissector left out."""
    faults = [f"names {word!r}" for word in ("scripts/", "build/", "build-", "cmake ", "ctest")
              if word in text]
    faults += [f"does not name {name}" for name in PROGRAMS + ("talvo.lua",)
               if name not in text]
    return faults
