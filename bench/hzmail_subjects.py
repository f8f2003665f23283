#!/usr/bin/env python3
"""Measures hzmail's test for raw HZ in a header (a subject, a name) on
English lines that hold "~{" and on HZ subjects, beside hzcheck's verdict
on the same line alone and that verdict with no syntax error.

    python3 bench/hzmail_subjects.py [BUILD_DIR]   # build/ by default

Not HZ: pieces of up to 70 bytes around a "~{" in the system's 7-bit files
that hold one (hzcheck_measure.py's corpus), prose about the keys, and
subjects made of English words and "~{" as a list's subjects hold them. HZ:
subjects of 2 to 20 Chinese characters from the zh_CN man pages (which the
model was built from) and from fortunes-zh (which it never saw), alone, after
"Re: " or beside an English word, made HZ by tildepack. Prints, for each
kind, the share each test takes for HZ.
"""
import os
import random
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hzcheck_measure as corpus  # noqa: E402

rng = random.Random(1842)
PIECES = 1000
ENGLISH = ("patch fix build release vim emacs key binding brace map macro TeX regex shell "
           "path home config error question help Re: Fwd: [dev] [announce] v2 draft").split()


def english_subjects():
    made = []
    for _ in range(PIECES):
        words = [rng.choice(ENGLISH) for _ in range(rng.randint(2, 8))]
        words.insert(rng.randrange(len(words) + 1),
                     rng.choice(["~{", "~{x}", "~{a,b}", "s~{%s}~{%s}~" % (
                         rng.choice(ENGLISH), rng.choice(ENGLISH)), "~{~}", "~{foo~}"]))
        made.append(" ".join(words).encode())
    return made


def system_pieces(work):
    seven, _ = corpus.real_not_hz(work)
    out = []
    for path in seven:
        data = open(path, "rb").read()
        for m in re.finditer(rb"~\{", data):
            start = max(0, m.start() - rng.randint(0, 40))
            piece = data[start:start + 70].split(b"\n")
            piece = next((p for p in piece if b"~{" in p), b"")
            if piece.strip():
                out.append(piece.replace(b"\t", b" ").replace(b"\r", b""))
    rng.shuffle(out)
    return out[:PIECES * 3]


def hz_subjects(build, texts):
    runs = [m.group() for t in texts for m in re.finditer(rb"(?:[\xb0-\xf7][\xa1-\xfe])+", t)]
    runs = [r for r in runs if len(r) >= 4]
    out = []
    for r in rng.sample(runs, min(PIECES, len(runs))):
        n = min(len(r) // 2, rng.randint(2, 20)) * 2
        start = rng.randrange(0, (len(r) - n) // 2 + 1) * 2
        text = r[start:start + n]
        text = rng.choice([b"", b"Re: ", b"Fwd: "]) + text + rng.choice([b"", b"", b" (v2)", b" FAQ"])
        out.append(corpus.tildepack(build, text).rstrip(b"\n"))
    return out


def hzmail_takes(build, subjects, work):
    """Which subjects hzmail converts, through one mbox."""
    mbox = b"".join(b"From a@b Thu Jan  1 00:00:00 1998\nSubject: %s\n\nx\n\n" % s
                    for s in subjects)
    done = subprocess.run([os.path.join(build, "hzmail/hzmail"), "-n"], input=mbox,
                          capture_output=True)
    taken = set(int(m) for m in re.findall(rb"message (\d+) .*Subject by detection",
                                           done.stderr))
    return [i + 1 in taken for i in range(len(subjects))]


def hzcheck_says(build, subjects, work):
    """hzcheck's verdict on each subject alone, and whether it had errors."""
    paths = [corpus.write(work, "s", i, s + b"\n") for i, s in enumerate(subjects)]
    verdicts = []
    for batch in range(0, len(paths), 500):
        out = subprocess.run([os.path.join(build, "hzcheck/hzcheck")] + paths[batch:batch + 500],
                             capture_output=True).stdout.decode("latin-1").splitlines()
        verdicts += [line.split(": ", 1)[1] for line in out]
    return [(v.startswith("HZ"), v.startswith("HZ") and "error" not in v) for v in verdicts]


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    with tempfile.TemporaryDirectory() as work:
        texts = corpus.chinese_texts()
        kinds = {
            "English subjects with ~{": (english_subjects(), False),
            "system 7-bit lines with ~{": (system_pieces(work), False),
            "prose about the keys": ([s.rstrip(b"\n") for s in
                                      corpus.generated_not_hz()["prose about keys"]], False),
            "HZ subjects, man pages": (hz_subjects(build, texts["man pages (model)"]), True),
            "HZ subjects, fortunes": (hz_subjects(build, texts["fortunes (held out)"]), True),
        }
        print("| lines | n | hzcheck | hzcheck, no error | hzmail |")
        print("|---|---:|---:|---:|---:|")
        for name, (subjects, _) in kinds.items():
            mail = hzmail_takes(build, subjects, work)
            check = hzcheck_says(build, subjects, work)
            n = len(subjects)
            share = lambda xs: "%.1f%%" % (100.0 * sum(xs) / n)  # noqa: E731
            print("| %s | %d | %s | %s | %s |" % (name, n, share([c[0] for c in check]),
                                                  share([c[1] for c in check]), share(mail)))


if __name__ == "__main__":
    main()
