#!/usr/bin/env python3
"""journal_stream.py UNIT IDENTIFIER COMMAND [ARG...]

Runs COMMAND with its standard output and standard error on one stream to
the journal, as the service manager starts a service: the stream names the
unit and reads "<N>" priority prefixes, and $JOURNAL_STREAM names it."""
import os
import socket
import sys
import time


def streams():
    try:
        return os.listdir("/run/systemd/journal/streams")
    except FileNotFoundError:
        return []


unit, identifier, command = sys.argv[1], sys.argv[2], sys.argv[3:]
stream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
stream.connect("/run/systemd/journal/stdout")
stream.shutdown(socket.SHUT_RD)
# identifier, unit, priority (info), level prefix, syslog, kmsg, console
stream.sendall(f"{identifier}\n{unit}\n6\n1\n0\n0\n0\n".encode())
# journald records a stream's state once it has read the stream's header,
# and forgets it after the stream's last line. Until then a connection still
# waiting to be accepted would look like one already read to its end, so
# nothing runs before journald has taken this one.
deadline = time.monotonic() + 120
while not streams():
    if time.monotonic() > deadline:
        sys.exit("journald did not take the stream")
    time.sleep(0.01)
info = os.fstat(stream.fileno())
os.environ["JOURNAL_STREAM"] = f"{info.st_dev}:{info.st_ino}"
os.dup2(stream.fileno(), 1)
os.dup2(stream.fileno(), 2)
stream.close()
os.execvp(command[0], command)
