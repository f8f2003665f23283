#!/usr/bin/env python3
"""The job hzmail does, as a short script over Python's mailbox and email
packages with the hz codec: each text part labelled HZ, or unlabelled and
holding "~{", decoded and set as UTF-8. The benchmark's yardstick.

    python3 bench/hzmail_reference.py IN.mbox > OUT.mbox
"""
import email.policy
import mailbox
import sys

HZ = {"hz-gb-2312", "hz", "x-hz", "hz-gb", "hz-gb2312"}


def convert(msg):
    changed = False
    for part in msg.walk():
        if part.get_content_maintype() != "text" or part.is_multipart():
            continue
        charset = (part.get_content_charset() or "").lower()
        raw = part.get_payload(decode=True) or b""
        if charset in HZ or (charset in ("", "us-ascii") and b"~{" in raw):
            part.set_payload(raw.decode("hz", "replace").encode("utf-8"))
            del part["Content-Transfer-Encoding"]
            part["Content-Transfer-Encoding"] = "8bit"
            part.set_param("charset", "utf-8")
            changed = True
    if changed:
        msg["X-HZ-Converted"] = "by script"
    return msg


def main():
    out = sys.stdout.buffer
    for msg in mailbox.mbox(sys.argv[1], factory=None):
        m = convert(msg)
        out.write(b"From " + (m.get_from() or "MAILER-DAEMON").encode() + b"\n")
        out.write(m.as_bytes(policy=email.policy.compat32) + b"\n")


if __name__ == "__main__":
    main()
