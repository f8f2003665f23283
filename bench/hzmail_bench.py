#!/usr/bin/env python3
"""hzmail's throughput on a large mbox of real messages, beside cat and
beside a short Python script doing the same job (hzmail_reference.py).

    python3 bench/hzmail_bench.py [BUILD_DIR] [--mb N] [--hz-share F]... [--script-mb N]

The mbox (1,000 MB by default) is CPython's e-mail test messages
(libpython3.11-testsuite) and HZ messages made from the zh_CN manual pages
(manpages-zh) run through tildepack, a share F of the messages HZ (0, 1%
and 10% by default, an mbox each): old Usenet articles without MIME headers
and messages labelled HZ in quoted-printable and base64. Every program reads the file from the
page cache and writes to /dev/null; the table gives the medians of 5
alternating rounds. The script runs on the first N MB (50 by default), its
time per MB being the same at any size.
"""
import argparse
import base64
import glob
import gzip
import os
import quopri
import random
import statistics
import subprocess
import sys
import tempfile
import time

rng = random.Random(2026)
FROM = b"From list@example.org Thu Jan  1 00:00:00 1998\n"


def quoted(message):
    lines = message.split(b"\n")
    return b"\n".join(b">" + l if l.lstrip(b">").startswith(b"From ") else l for l in lines)


def hz_paragraphs(build):
    out = []
    for path in sorted(glob.glob("/usr/share/man/zh_CN/man1/*.gz"))[:200]:
        text = gzip.open(path).read()
        gb = subprocess.run(["iconv", "-c", "-f", "UTF-8", "-t", "GB2312"], input=text,
                            capture_output=True).stdout
        hz = subprocess.run([os.path.join(build, "tildepack/tildepack"), "-t76"], input=gb,
                            capture_output=True).stdout
        paragraphs = [p for p in hz.split(b"\n.") if b"~{" in p]
        out += [b"\n".join(l.lstrip(b".") for l in p.split(b"\n")) + b"\n" for p in paragraphs]
    return out


def hz_message(i, paragraphs):
    body = b"".join(rng.choice(paragraphs) for _ in range(rng.randint(2, 12)))
    head = (b"From: user%d@example.cn\nSubject: ~{NJLb~} %d\nMessage-ID: <%d@example.cn>\n"
            b"Date: Thu, 1 Jan 1998 00:00:00 +0800\n" % (i, i, i))
    kind = i % 3
    if kind == 0:
        return head + b"\n" + body
    if kind == 1:
        return (head + b"MIME-Version: 1.0\nContent-Type: text/plain; charset=HZ-GB-2312\n"
                b"Content-Transfer-Encoding: quoted-printable\n\n" + quopri.encodestring(body))
    return (head + b"MIME-Version: 1.0\nContent-Type: text/plain; charset=hz-gb-2312\n"
            b"Content-Transfer-Encoding: base64\n\n" + base64.encodebytes(body))


def make_mbox(path, build, mb, share):
    corpus = [open(p, "rb").read() for p in
              sorted(glob.glob("/usr/lib/python3*/test/test_email/data/msg_*.txt"))]
    if not corpus:
        sys.exit("no CPython e-mail test messages: apt-get install libpython3.11-testsuite")
    paragraphs = hz_paragraphs(build)
    if not paragraphs:
        sys.exit("no zh_CN manual pages: apt-get install manpages-zh")
    # A block of messages repeated: its share of HZ messages as asked.
    block, hz_count = [], 0
    for i in range(4000):
        if hz_count < share * (i + 1):
            block.append(hz_message(i, paragraphs))
            hz_count += 1
        else:
            block.append(rng.choice(corpus))
    data = b"".join(FROM + quoted(m) + (b"" if m.endswith(b"\n") else b"\n") + b"\n"
                    for m in block)
    with open(path, "wb") as f:
        written = 0
        while written < mb * 1_000_000:
            f.write(data)
            written += len(data)
    return written, hz_count / len(block), sum(len(m) for m in block if b"~{" in m) / len(data)


def timed(command, stdin_path):
    with open(stdin_path, "rb") as stdin, open(os.devnull, "wb") as devnull:
        start = time.perf_counter()
        subprocess.run(command, stdin=stdin, stdout=devnull, stderr=subprocess.DEVNULL)
        return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--mb", type=int, default=1000)
    parser.add_argument("--hz-share", type=float, action="append")
    parser.add_argument("--script-mb", type=int, default=50)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    shares = args.hz_share or [0.0, 0.01, 0.1]
    hzmail = os.path.join(args.build, "hzmail/hzmail")
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hzmail_reference.py")
    print(f"mbox of {args.mb} MB, from the page cache to /dev/null; medians of {args.rounds} "
          "alternating rounds")
    print("| HZ messages (bytes) | `cat` MB/s | `hzmail` MB/s | vs `cat` | `hzmail -n` MB/s | "
          "script MB/s | `hzmail` vs script |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for share in shares:
        with tempfile.TemporaryDirectory() as work:
            mbox = os.path.join(work, "archive.mbox")
            size, got_share, hz_bytes = make_mbox(mbox, args.build, args.mb, share)
            small = os.path.join(work, "small.mbox")
            with open(mbox, "rb") as f, open(small, "wb") as g:
                g.write(f.read(args.script_mb * 1_000_000))
            small_size = os.path.getsize(small)
            subprocess.run(["cat", mbox], stdout=subprocess.DEVNULL)  # into the page cache
            times = {"cat": [], "hzmail": [], "hzmail -n": []}
            for _ in range(args.rounds):
                times["cat"].append(timed(["cat"], mbox))
                times["hzmail"].append(timed([hzmail], mbox))
                times["hzmail -n"].append(timed([hzmail, "-n"], mbox))
            start = time.perf_counter()
            subprocess.run([sys.executable, script, small], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=True)
            script_rate = small_size / 1e6 / (time.perf_counter() - start)
            rate = {name: size / 1e6 / statistics.median(t) for name, t in times.items()}
            print(f"| {got_share:.0%} ({hz_bytes:.0%}) | {rate['cat']:.0f} | {rate['hzmail']:.0f} | "
                  f"{rate['hzmail'] / rate['cat']:.2f} | {rate['hzmail -n']:.0f} | "
                  f"{script_rate:.1f} | {rate['hzmail'] / script_rate:.0f} |")


if __name__ == "__main__":
    main()
