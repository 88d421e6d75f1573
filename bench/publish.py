"""publish.py SECTION FILE - copies the Markdown in FILE into bench/README.md
between the lines "<!-- generated: SECTION -->" and "<!-- end generated:
SECTION -->", replacing what stood there; without those lines, the section is
added at the end. Called by the bench scripts after each run, so that the
file always holds the latest figures of every script, with the notes around
them left as written.
"""
import os
import sys


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: publish.py SECTION FILE")
    section, path = sys.argv[1:]
    readme = os.path.join(os.path.dirname(os.path.abspath(__file__)), "README.md")
    begin = "<!-- generated: %s -->" % section
    end = "<!-- end generated: %s -->" % section
    body = open(path, encoding="utf-8").read().strip("\n").split("\n")
    lines = open(readme, encoding="utf-8").read().split("\n")
    if begin in lines and end in lines[lines.index(begin):]:
        first = lines.index(begin)
        last = lines.index(end, first)
        lines[first + 1:last] = body
    else:
        while lines and lines[-1] == "":
            lines.pop()
        lines += ["", begin] + body + [end]
    tmp = readme + ".new"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("\n".join(lines).rstrip("\n") + "\n")
    os.replace(tmp, readme)
    print("figures copied into bench/README.md (%s)" % section)


if __name__ == "__main__":
    main()
