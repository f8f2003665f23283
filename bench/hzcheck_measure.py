#!/usr/bin/env python3
"""Measures hzcheck against ASCII that holds "~{" or "~}" and against HZ, with
uchardet, enca -L chinese and Python's chardet on the same files.

    python3 bench/hzcheck_measure.py [--misses] [BUILD_DIR]   # build/ by default; as root

--misses lists hzcheck's wrong verdicts after the table and keeps the files,
with their rows in rows.json.

Installs from Debian what it needs and lacks: the detectors, the Chinese text
(manpages-zh, from which the model is built, and fortunes-zh, which it never
saw) and packages full of Lisp, TeX and Emacs Lisp sources. Not HZ: every
file of the system that holds "~{" or "~}" (those compressed too; not
those under an "international" directory, whose samples of encodings hold
real HZ), and
generated JSON, regular expressions, paths and prose about the keys. HZ: the
Chinese text in GB 2312 cut into lines, subjects of 2 or 3 characters, pieces
of 5 to 20 characters, paragraphs and whole files, made HZ by tildepack; each
also folded (tildepack -t) and with errors planted (a pair broken by a lost
byte, and a lost "~}"). Prints a table: for the not-HZ rows the files taken
as HZ, for the HZ rows those found, by Chinese characters in the piece.
"""
import gzip
import json
import os
import random
import re
import subprocess
import sys
import tempfile

PACKAGES = ["uchardet", "enca", "python3-chardet", "manpages-zh", "fortunes-zh", "sbcl-source",
            "maxima-src", "slime", "cl-asdf", "emacs-el", "texlive-latex-extra",
            "texlive-pictures", "texlive-science", "texlive-publishers", "texlive-bibtex-extra",
            "texlive-humanities", "texlive-latex-recommended", "texlive-music", "texlive-games"]
TREES = ["/usr/share", "/usr/lib/python3", "/usr/lib/python3.11", "/usr/include"]
MODEL_TEXT = "/usr/share/man/zh_CN"
HELD_OUT = ["/usr/share/games/fortunes/" + name for name in ("chinese", "tang300", "song100")]
PIECES = 600  # of each size, from each corpus
rng = random.Random(24)


def install():
    missing = [p for p in PACKAGES
               if subprocess.run(["dpkg", "-s", p], capture_output=True).returncode != 0]
    if missing:
        subprocess.run(["apt-get", "install", "-y", "--no-install-recommends"] + missing,
                       check=True, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def to_gb(text):
    return subprocess.run(["iconv", "-c", "-f", "UTF-8", "-t", "GB2312"], input=text,
                          capture_output=True).stdout


def gb_chars(data):
    """The GB 2312 characters of 8-bit text."""
    return len(re.findall(rb"[\xa1-\xf7][\xa1-\xfe]", data))


def hanzi(data):
    """The Chinese characters of 8-bit GB 2312 text, not its symbols (rows 1..15)."""
    return sum(1 for pair in re.findall(rb"[\xa1-\xf7][\xa1-\xfe]", data) if pair[0] >= 0xB0)


def real_not_hz(work):
    """The system's files that hold "~{" or "~}": the 7-bit ones, and the others."""
    found = subprocess.run(["grep", "-rlIZ", "-e", "~{", "-e", "~}"] + TREES,
                           capture_output=True).stdout.split(b"\0")
    seven, eight = [], []
    for path in sorted(set(p.decode() for p in found if p)):
        if path.startswith(MODEL_TEXT) or "/international/" in path:
            continue
        with open(path, "rb") as f:
            data = f.read()
        (seven if max(data, default=0) < 0x80 else eight).append(path)
    gz = subprocess.run(["find", "/usr/share/emacs", "/usr/share/doc", "/usr/share/texlive",
                         "-name", "*.gz", "-type", "f"], capture_output=True, text=True).stdout
    for i, path in enumerate(sorted(gz.split())):
        if "/international/" in path:
            continue
        try:
            data = gzip.open(path).read()
        except OSError:
            continue
        if b"~{" in data or b"~}" in data:
            (seven if max(data) < 0x80 else eight).append(write(work, "gz", i, data))
    return seven, eight


WORDS = ("key value name path home user file begin end open close start stop foo bar baz "
         "x y z i n a b c 0 1 42 true null list map item text line word data tmp src").split()


def word():
    return rng.choice(WORDS)


def generated_not_hz():
    makers = {
        "JSON": lambda: '{"%s":"~{%s","%s":"~}%s","%s":[%d,"~{~}"]}\n' % (
            word(), rng.choice([",", "", word()]), word(), rng.choice([",", "", word()]),
            word(), rng.randint(0, 99)),
        "regular expressions": lambda: rng.choice([
            "s~{%s}~{%s}~g; ~}\n", "$x =~ s~{%s}~{%s}~x;\n", "m~{^%s(.*)%s$}~\n",
            "s~\\{%s~}%s~;\n", "qr~{%s|%s}~i\n"]) % (word(), word()),
        "paths": lambda: rng.choice([
            "~{%s}/%s\n", "cp ~/%s ~{%s,.bak}\n", "ls ~}%s/~{%s\n", "/home/%s/~{%s~}\n"]) % (
            word(), word()),
        "prose about keys": lambda: rng.choice([
            "Press ~{ to begin, ~} to end.\n", "Type ~{ then %s, and ~} after %s.\n",
            "The keys ~{ and ~} move the %s; ~~ types a tilde.\n",
            "In HZ, ~{ opens a run of %s and ~} closes it.\n"]).replace("%s", word()),
    }
    return {kind: [make().encode() for _ in range(PIECES)] for kind, make in makers.items()}


def chinese_texts():
    model = []
    for root, _, names in sorted(os.walk(MODEL_TEXT)):
        for name in sorted(names):
            if name.endswith(".gz"):
                model.append(to_gb(gzip.open(os.path.join(root, name)).read()))
    held = []
    for path in HELD_OUT:
        text = re.sub(rb"\x1b\[[0-9;]*m", b"", open(path, "rb").read())
        held.append(to_gb(text))
    return {"man pages (model)": model, "fortunes (held out)": held}


def pieces(files):
    lines = [l for f in files for l in f.split(b"\n") if gb_chars(l) > 0]
    runs = [m.group() for l in lines for m in re.finditer(rb"(?:[\xa1-\xf7][\xa1-\xfe])+", l)]
    out = {"line": rng.sample(lines, min(PIECES, len(lines)))}
    longer = [r for r in runs if len(r) >= 6]
    subjects = []
    for r in rng.sample(longer, min(PIECES, len(longer))):
        n = rng.choice([2, 3]) * 2
        start = rng.randrange(0, (len(r) - n) // 2 + 1) * 2
        subjects.append(b"Re: " + r[start:start + n] + b"\n")
    out["2-3 characters"] = subjects
    short = []
    for l in rng.sample(lines, min(len(lines), PIECES * 4)):
        pairs = [m.start() for m in re.finditer(rb"[\xa1-\xf7][\xa1-\xfe]", l)]
        if len(pairs) < 5:
            continue
        n = rng.randint(5, min(20, len(pairs)))
        first = rng.randrange(0, len(pairs) - n + 1)
        short.append(l[pairs[first]:pairs[first + n - 1] + 2] + b"\n")
        if len(short) == PIECES:
            break
    out["5-20 characters"] = short
    paragraphs = [p for f in files for p in re.split(rb"\n(?:%|\.PP|\.SH[^\n]*|\s*)\n", f)
                  if gb_chars(p) > 0]
    out["paragraph"] = rng.sample(paragraphs, min(PIECES, len(paragraphs)))
    whole = list(files)
    if len(whole) < 50:  # the fortunes: a hundred entries a file
        entries = [e for f in files for e in f.split(b"\n%\n")]
        whole = [b"\n%\n".join(entries[i:i + 100]) for i in range(0, len(entries), 100)]
    out["whole file"] = whole
    return out


def tildepack(build, data, *args):
    return subprocess.run([os.path.join(build, "tildepack/tildepack"), *args], input=data,
                          capture_output=True).stdout


def plant_errors(hz):
    """A pair broken by a lost byte in one run, and the "~}" of another lost."""
    runs = [m.span() for m in re.finditer(rb"~\{(?:[!-w][!-~])+~\}", hz)]
    if not runs:
        return hz
    start, end = rng.choice(runs)
    if end - start > 6:
        at = start + 2 + rng.randrange(0, (end - start - 4) // 2) * 2 + 1
        hz = hz[:at] + hz[at + 1:]
    closes = [m.start() for m in re.finditer(rb"~\}", hz)]
    if len(closes) > 1:
        at = rng.choice(closes[:-1])
        hz = hz[:at] + hz[at + 2:]
    return hz


def write(work, tag, i, data):
    path = os.path.join(work, "%s-%d" % (tag, i))
    with open(path, "wb") as f:
        f.write(data)
    return path


def run_batches(command, paths):
    out = []
    for i in range(0, len(paths), 400):
        out.append(subprocess.run(command + paths[i:i + 400], capture_output=True).stdout)
    return b"".join(out).decode("utf-8", "replace")


def detectors(build, paths):
    """For each detector, the set of paths it takes as HZ."""
    found = {}
    found["hzcheck"] = set(run_batches([os.path.join(build, "hzcheck/hzcheck"), "-l", "--"],
                                       paths).splitlines())
    found["uchardet"] = {l.rsplit(": ", 1)[0] for l in run_batches(["uchardet"], paths).splitlines()
                         if l.endswith(": HZ-GB-2312")}
    found["enca"] = {l.rsplit(": ", 1)[0] for l in
                     run_batches(["enca", "-L", "chinese", "-e"], paths).splitlines()
                     if l.endswith(": HZ")}
    sys.path.insert(0, "/usr/lib/python3/dist-packages")
    import chardet
    found["chardet"] = set()
    for p in paths:
        with open(p, "rb") as f:
            if chardet.detect(f.read())["encoding"] == "HZ-GB-2312":
                found["chardet"].add(p)
    return found


def main():
    args = sys.argv[1:]
    misses = "--misses" in args
    args = [a for a in args if a != "--misses"]
    build = args[0] if args else "build"
    install()
    work = tempfile.mkdtemp(prefix="hzcheck-measure-")
    rows = []  # (group, label, paths, HZ expected)
    seven, eight = real_not_hz(work)
    rows.append(("not HZ", "real files with ~{ or ~}, 7-bit", seven, False))
    rows.append(("not HZ", "real files with ~{ or ~}, 8-bit", eight, False))
    for kind, items in generated_not_hz().items():
        rows.append(("not HZ", "generated " + kind, [write(work, kind[:4], i, d)
                                                     for i, d in enumerate(items)], False))
    n = 0
    for corpus, files in chinese_texts().items():
        by_size = {}
        for size, items in pieces(files).items():
            for variant in ("as made", "folded", "errors"):
                for gb in items:
                    hz = tildepack(build, gb, "-t") if variant == "folded" else tildepack(build, gb)
                    if variant == "errors":
                        hz = plant_errors(hz)
                    chars = hanzi(gb)
                    bucket = ("0" if chars == 0 else "1" if chars < 2 else "2-3" if chars < 4 else "4-19" if chars < 20
                              else "20+")
                    n += 1
                    path = write(work, "hz", n, hz)
                    by_size.setdefault((bucket, variant), []).append(path)
                    by_size.setdefault((size, ""), []).append(path)
        order = ["0", "1", "2-3", "4-19", "20+", "line", "2-3 characters", "5-20 characters",
                 "paragraph", "whole file"]
        for (key, variant), paths in sorted(by_size.items(), key=lambda kv: (
                order.index(kv[0][0]), kv[0][1])):
            label = ("%s characters, %s" % (key, variant) if variant else
                     "%s, all three forms" % key)
            rows.append((corpus, label, paths, True))

    every = [p for row in rows for p in row[2]]
    found = detectors(build, every)
    names = ["hzcheck", "uchardet", "enca", "chardet"]
    print("| corpus | pieces | files | " + " | ".join(names) + " |")
    print("|---|---|---:|" + "---:|" * len(names))
    for group, label, paths, hz in rows:
        cells = []
        for name in names:
            k = sum(1 for p in paths if p in found[name])
            cells.append("%d (%.1f%%)" % (k, 100.0 * k / len(paths)) if hz else "%d" % k)
        print("| %s | %s | %d | %s |" % (group, label, len(paths), " | ".join(cells)))
    print("\nnot-HZ rows: files taken as HZ; HZ rows: files found HZ, by Chinese characters"
          " (rows 16..87) in the piece")
    if misses:
        with open(os.path.join(work, "rows.json"), "w") as f:
            json.dump(rows, f)
        print("the files and rows.json, their rows, are in " + work)
        for group, label, paths, hz in rows:
            for p in paths:
                if (p in found["hzcheck"]) != hz:
                    print("%s | %s: %s" % (group, label, p))
    else:
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
