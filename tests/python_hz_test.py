#!/usr/bin/env python3
"""tildepack -u and tildeunpack -u against CPython's own HZ codec.

CPython's GB 2312 table gives A1A4 as U+30FB and A1AA as U+2015, where ours
decodes them as GB 18030 does (U+00B7, U+2014) and encodes both forms; the
comparisons map between the two. Exits 77 (skipped) without the codec.

    python_hz_test.py TILDEPACK TILDEUNPACK
"""
import codecs
import random
import subprocess
import sys

TO_GB18030_FORMS = str.maketrans({"\u30fb": "\u00b7", "\u2015": "\u2014"})


def run(program, args, data):
    done = subprocess.run([program, *args], input=data, capture_output=True)
    if done.returncode != 0:
        sys.exit(f"{program} {' '.join(args)}: status {done.returncode}: {done.stderr!r}")
    return done.stdout


def random_text(rng, gb2312, length):
    parts = []
    for _ in range(length):
        kind = rng.randrange(10)
        if kind < 5:
            parts.append(rng.choice(gb2312))
        elif kind == 5:
            parts.append(rng.choice("~\n"))
        else:
            parts.append(chr(rng.randrange(0x20, 0x7F)))
    return "".join(parts)


def main():
    tildepack, tildeunpack = sys.argv[1:3]
    try:
        codecs.lookup("hz")
        codecs.lookup("gb2312")
    except LookupError:
        print("no hz codec in this Python: skipped")
        return 77
    gb2312 = []
    for first in range(0xA1, 0xF8):
        for second in range(0xA1, 0xFF):
            try:
                gb2312.append(bytes([first, second]).decode("gb2312"))
            except UnicodeDecodeError:
                pass
    assert len(gb2312) == 7445, len(gb2312)

    rng = random.Random(1992)
    texts = [random_text(rng, gb2312, rng.randrange(1, 4000)) for _ in range(30)]
    texts.append("".join(gb2312))
    # CPython's encoder drops a byte of its output now and then (a lone tilde
    # for "~~"); where its HZ does not read back as the text, only its
    # decoder is compared.
    unfaithful = 0
    for text in texts:
        utf8 = text.encode("utf-8")
        ours = run(tildepack, ["-u"], utf8)
        assert ours.decode("hz") == text, "the hz codec reads tildepack -u otherwise"
        folded = run(tildepack, ["-u", "-t20"], utf8)
        assert folded.decode("hz") == text, "the hz codec reads folded lines otherwise"
        theirs = text.encode("hz")
        try:
            faithful = theirs.decode("hz") == text
        except UnicodeDecodeError:
            faithful = False
        if not faithful:
            unfaithful += 1
            continue
        assert ours == theirs, "tildepack -u differs from the hz codec"
        back = run(tildeunpack, ["-u", "-e"], theirs).decode("utf-8")
        assert back == text.translate(TO_GB18030_FORMS), "tildeunpack -u differs"
    if unfaithful:
        print(f"{unfaithful} of CPython's encodings do not read back; its decoder alone compared")
    print(f"{len(texts)} texts agree with CPython's hz codec")
    return 0


if __name__ == "__main__":
    sys.exit(main())
