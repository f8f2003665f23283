#!/usr/bin/env python3
"""hzmail on real mail, read back by Python's email package and by neomutt.

CPython's e-mail test messages (Debian's libpython3.11-testsuite) hold no HZ:
each comes through byte for byte, alone and in one mbox. HZ messages in the
shapes archives hold (old Usenet without MIME headers, HZ labelled in
quoted-printable and base64, a multipart with an attachment, encoded words
and raw HZ in the subject and the names) are converted; Python's email
package, and neomutt where it is installed (run on a terminal that script(1)
gives it), show for each the text that tildeunpack -u gives for its body
and the subject decoded. Exits 77 (skipped) without the CPython messages.

    hzmail_readers_test.py HZMAIL TILDEPACK TILDEUNPACK SAMPLE_TXT
"""
import base64
import email
import email.policy
import glob
import mailbox
import os
import quopri
import random
import shutil
import subprocess
import sys
import tempfile


def run(program, args, data, statuses=(0,)):
    done = subprocess.run([program, *args], input=data, capture_output=True)
    if done.returncode not in statuses:
        sys.exit(f"{program} {' '.join(args)}: status {done.returncode}: {done.stderr!r}")
    return done.stdout


def gb2312_characters():
    chars = []
    for first in range(0xB0, 0xF8):
        for second in range(0xA1, 0xFF):
            try:
                chars.append(bytes([first, second]).decode("gb2312"))
            except UnicodeDecodeError:
                pass
    return chars


def hz_messages(tildepack, sample_lines, rng):
    """(name, message bytes, body HZ, subject as a reader shows it)."""
    chars = gb2312_characters()

    def text(lines):
        out = list(sample_lines)
        for _ in range(lines):
            out.append("".join(rng.choice(chars) if rng.random() < 0.8 else rng.choice(" ,.a1")
                               for _ in range(rng.randint(5, 30))))
        return "\n".join(out) + "\n"

    def hz(s):
        return run(tildepack, ["-u"], s.encode())

    head = b"From: a@example.org\nDate: Thu, 1 Jan 1998 00:00:00 +0000\n"
    made = []
    body = hz(text(8))
    made.append(("old Usenet", head + b"Subject: plain\nMessage-ID: <1@x>\n\n" + body, body,
                 "plain"))
    body = hz(text(3))
    made.append(("old Usenet, raw HZ in the subject and a name",
                 b"From: " + hz("张三").strip() + b" <zhang@example.cn>\nSubject: Re: "
                 + hz("邮件列表的问题").strip() + b" (v2)\n\n" + body, body,
                 "Re: 邮件列表的问题 (v2)"))
    body = hz(text(6))
    made.append(("labelled, quoted-printable", head + b"Subject: Re: " + hz("中文信息处理").strip()
                 + b"\nMIME-Version: 1.0\nContent-Type: text/plain; charset=HZ-GB-2312\n"
                 b"Content-Transfer-Encoding: quoted-printable\n\n"
                 + quopri.encodestring(body), body, "Re: 中文信息处理"))
    body = hz(text(5))
    made.append(("labelled, base64, an encoded word", head + b"Subject: =?HZ-GB-2312?B?"
                 + base64.b64encode(hz("汉字编码").strip()) + b"?=\nMIME-Version: 1.0\n"
                 b"Content-Type: text/plain; charset=\"hz-gb-2312\"\n"
                 b"Content-Transfer-Encoding: base64\n\n"
                 + base64.encodebytes(body.replace(b"\n", b"\r\n")), body, "汉字编码"))
    body = hz(text(4))
    made.append(("multipart with an attachment", head + b"Subject: =?hz?Q?"
                 + hz("中文").strip() + b"?= mail\nMIME-Version: 1.0\n"
                 b"Content-Type: multipart/mixed; boundary=\"b1\"\n\nmulti\n--b1\n"
                 b"Content-Type: text/plain; charset=x-hz\n\n" + body + b"--b1\n"
                 b"Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\n"
                 b"AAECAw==\n--b1--\n", body, "中文 mail"))
    return made


def from_line():
    return b"From a@example.org Thu Jan  1 00:00:00 1998\n"


def mbox_of(messages):
    """An mboxrd: "From " lines in the messages quoted."""
    out = b""
    for m in messages:
        lines = m.split(b"\n")
        quoted = [b">" + l if l.lstrip(b">").startswith(b"From ") else l for l in lines]
        out += from_line() + b"\n".join(quoted) + (b"" if m.endswith(b"\n") else b"\n") + b"\n"
    return out


def text_of(part):
    return part.get_content().replace("\r\n", "\n")


def neomutt_bodies(mbox_path, work):
    """Each message of the mbox as neomutt shows it decoded, or None without neomutt."""
    if shutil.which("neomutt") is None or shutil.which("script") is None:
        return None
    out = os.path.join(work, "neomutt.out")
    rc = os.path.join(work, "neomuttrc")
    with open(rc, "w") as f:
        f.write(f"set folder={work}\nset spoolfile={mbox_path}\nset charset=utf-8\n"
                "set pipe_decode=yes\nset pipe_split=yes\nset pipe_sep=\"\\n=====\\n\"\n"
                "set wait_key=no\nset quit=yes\nset sort=mailbox-order\n"
                f"push \"<tag-pattern>~A<enter><tag-prefix><pipe-message>cat >> {out}<enter>"
                "<quit>\"\n")
    env = dict(os.environ, TERM="xterm", LANG="C.UTF-8", HOME=work)
    subprocess.run(["script", "-qec", f"neomutt -n -F {rc} -R -f {mbox_path}", "/dev/null"],
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, env=env, timeout=60)
    with open(out, "rb") as f:
        return [m for m in f.read().decode("utf-8").split("\n=====\n") if m.strip()]


def main():
    hzmail, tildepack, tildeunpack, sample = sys.argv[1:5]
    corpus = sorted(glob.glob("/usr/lib/python3*/test/test_email/data/msg_*.txt"))
    if not corpus:
        print("no CPython e-mail test messages (libpython3.11-testsuite): skipped")
        return 77

    # No HZ: byte for byte, alone and as an mbox.
    originals = [open(p, "rb").read() for p in corpus]
    for path, data in zip(corpus, originals):
        out = run(hzmail, [], data)
        assert out == data, f"{path} changed"
    whole = mbox_of(originals)
    assert run(hzmail, [], whole) == whole, "the corpus as an mbox changed"
    print(f"{len(corpus)} CPython messages byte for byte, alone and as an mbox")

    rng = random.Random(1843)
    with open(sample, encoding="utf-8") as f:
        sample_lines = [l for l in f.read().split("\n") if l]
    made = hz_messages(tildepack, sample_lines, rng)
    converted = run(hzmail, [], mbox_of([m for _, m, _, _ in made]))
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "converted.mbox")
        with open(path, "wb") as f:
            f.write(converted)
        read = list(mailbox.mbox(path, factory=None))
        assert len(read) == len(made), f"{len(read)} messages read back of {len(made)}"
        shown = neomutt_bodies(path, work)
        for i, (name, _, body, subject) in enumerate(made):
            want = run(tildeunpack, ["-u"], body).decode("utf-8")
            msg = email.message_from_bytes(read[i].as_bytes(), policy=email.policy.default)
            assert "X-HZ-Converted" in msg, f"{name}: no trace header"
            got_subject = str(msg["subject"])
            assert got_subject == subject, f"{name}: subject {got_subject!r}, not {subject!r}"
            if name.startswith("old Usenet, raw"):
                assert msg["from"].addresses[0].display_name == "张三", f"{name}: {msg['from']}"
            part = next(p for p in msg.walk() if p.get_content_type() == "text/plain")
            assert part.get_content_charset() == "utf-8", f"{name}: {part.get_content_charset()}"
            got = text_of(part)
            if msg.is_multipart():  # the line end before a delimiter is the delimiter's
                want = want.removesuffix("\n")
            assert got == want, f"{name}: Python reads\n{got!r}\nnot\n{want!r}"
            if shown is not None:
                assert want.rstrip("\n") in shown[i], f"{name}: neomutt shows\n{shown[i]}"
                assert f"Subject: {subject}" in shown[i], f"{name}: neomutt's subject"
    readers = "Python's email package and neomutt" if shown is not None else \
        "Python's email package (no neomutt here)"
    print(f"{len(made)} HZ messages read by {readers} as tildeunpack -u reads them")
    return 0


if __name__ == "__main__":
    sys.exit(main())
