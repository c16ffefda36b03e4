"""Reads journal entries as `journalctl -o json` prints them and writes one
line per entry: its priority, a tab, and its message with every byte outside
printable ASCII (and the backslash) as \\xHH, so that a shell test can match
entries line by line whatever bytes a message holds. journalctl gives a
message that is not valid UTF-8 or holds control bytes as a list of numbers.

Usage: journalctl -o json ... | python3 journal_entries.py
"""

import json
import sys


def shown(message):
    if message is None:
        data = b""
    elif isinstance(message, list):
        data = bytes(message)
    else:
        data = message.encode("utf-8")
    return "".join(
        chr(byte) if 0x20 <= byte < 0x7F and byte != 0x5C else "\\x%02x" % byte for byte in data
    )


def main():
    for line in sys.stdin:
        if not line.strip():
            continue
        entry = json.loads(line)
        print("%s\t%s" % (entry.get("PRIORITY", "?"), shown(entry.get("MESSAGE"))))


if __name__ == "__main__":
    main()
