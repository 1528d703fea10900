#!/usr/bin/python3
"""Example client of the Halvorine Helper agent, written from docs/protocol.md alone.

usage: client.py [--socket PATH] [--service NAME] [--timeout S] [--repeat N] [--half-close]
                 mac-state|neighbors

Sends the request N times (default once) on one connection, reads one reply frame per request
(replies come in request order) and prints each JSON document, pretty with sorted keys. With
--half-close it shuts down its sending side after the last request; the replies still come.
The interpreter running this must sit in a served bundle (docs/protocol.md, "Development").

exit status (the reference client halvorine-client gives the same numbers for the same reply,
0 to 8 and 64; 9 and 10 are this client's own):
  0   every reply was printed
  1   no agent is running (no socket, or nobody listening on it)
  2   the agent refused the connection (closed it before a whole reply)
  3   the agent answered with a nil reply
  4   the document is not JSON (NaN and Infinity are not JSON, nor is a number beyond a
      double's range), or is announced larger than 256 MiB
  5   the document is not a JSON object, or its protocolVersion is not a number whose exact
      value is an integer within 64 bits (1.0 and 100e-2 are 1; 1e-400 is no integer)
  6   no whole reply within the timeout, or the agent took neither the connection (its queue
      stayed full) nor the request within it
  7   any other failure
  8   the agent is full (no free place for another connection); try again later
  9   the document's protocolVersion is not one this client knows (only 1)
  10  the document nests deeper than Python's parser goes (about 1000 levels of arrays and
      objects); the reference client reads any depth, and gives 0 or 5 for such a document
  64  bad command line

Each document is parsed and printed whole in memory. Real replies are a few kilobytes, but the
bound is the reference client's 256 MiB, and while a document is parsed and printed this client
takes up to about 37 times its size (a document of many empty arrays or objects: some 9 GiB near
the bound; a long neighbour list: about 23 times, some 6 GiB). Run it under a memory limit
(ulimit -v) where a hostile agent is possible; Python then fails with status 7.
"""
import argparse
import decimal
import json
import math
import os
import socket
import stat
import struct
import sys
import time

SELECTORS = {"mac-state": b"readMacStateWithReply:", "neighbors": b"readNeighborsWithReply:"}
NIL_REPLY = 0xFFFFFFFF
AGENT_FULL = 0xFFFFFFFE
KNOWN_VERSIONS = {1}
MAX_DOCUMENT = 256 << 20  # no real document comes near; refuse before allocating


class Failure(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


def runtime_directory():
    """$XDG_RUNTIME_DIR when it is a directory of ours with mode 0700, as the agent chooses."""
    candidate = os.environ.get("XDG_RUNTIME_DIR", "")
    try:
        info = os.lstat(candidate) if candidate.startswith("/") else None
    except OSError:
        info = None
    if info and stat.S_ISDIR(info.st_mode) and info.st_uid == os.getuid() \
            and info.st_mode & 0o7777 == 0o700:
        return candidate
    return f"/tmp/lab.orvik.halvorine.helper-{os.getuid()}"


def receive_exactly(sock, size, deadline):
    data = bytearray()
    while len(data) < size:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise Failure(6, "no whole reply within the timeout")
        sock.settimeout(remaining)
        try:
            chunk = sock.recv(min(size - len(data), 1 << 16))
        except socket.timeout:
            raise Failure(6, "no whole reply within the timeout") from None
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            raise Failure(2, "the agent closed the connection without a reply (the connection was refused)")
        data += chunk
    return bytes(data)


def refuse_constant(name):
    raise ValueError(f"{name} is not a JSON number")


def exact_number(literal):
    """A number literal, decided by its exact value where a double could mislead: an int when the
    value is a whole number (1.0 and 100e-2 are 1), a Decimal when it has a fraction that its
    double rounds away (1e-400, 1.0000000000000000001), else a float."""
    number = float(literal)
    if math.isinf(number):
        raise ValueError(f"{literal[:40]} is beyond a double's range")
    if not number.is_integer():
        return number  # a double with a fraction: the literal has one too
    try:
        exact = decimal.Decimal(literal)
    except ArithmeticError:
        # An exponent beyond what Decimal holds: zero, or a value too small to be an integer.
        digits = literal.lower().split("e")[0]
        return 0 if digits.strip("-0.") == "" else decimal.Decimal("0.5")
    return int(exact) if exact == exact.to_integral_value() else exact


def integer(value):
    """A JSON number whose exact value is an integer within 64 bits, as the reading rules take
    it; None for anything else (exact_number leaves only whole numbers as ints)."""
    if isinstance(value, bool) or not isinstance(value, int):
        return None
    return value if -2**63 <= value < 2**63 else None


def printable(value):
    """A fraction that a double rounds away prints as that double."""
    if isinstance(value, decimal.Decimal):
        return float(value)
    raise TypeError(f"{type(value).__name__} is not JSON")


def read_reply(sock, deadline):
    """One reply frame: the parsed document. Raises Failure for anything else."""
    (length,) = struct.unpack(">I", receive_exactly(sock, 4, deadline))
    if length == NIL_REPLY:
        raise Failure(3, "the agent answered with a nil reply")
    if length == AGENT_FULL:
        raise Failure(8, "the agent is full; try again later")
    if length > MAX_DOCUMENT:
        raise Failure(4, f"a reply of {length} bytes is over the bound")
    body = receive_exactly(sock, length, deadline)
    try:
        document = json.loads(body.decode("utf-8"), parse_constant=refuse_constant,
                              parse_float=exact_number, parse_int=exact_number)
        # An escaped lone surrogate (\ud800) parses, but is no text: the reply is not JSON.
        json.dumps(document, ensure_ascii=False, default=printable).encode("utf-8")
    except RecursionError:
        raise Failure(10, "the reply nests deeper than this client reads") from None
    except ValueError:  # UnicodeDecodeError included
        raise Failure(4, "the reply is not JSON") from None
    version = integer(document.get("protocolVersion")) if isinstance(document, dict) else None
    if version is None:
        raise Failure(5, "the reply is not an object with an integer protocolVersion")
    if version not in KNOWN_VERSIONS:
        raise Failure(9, f"the reply has protocolVersion {version}, which this client does not know")
    return document


def connect(sock, path, deadline):
    while True:
        sock.settimeout(max(deadline - time.monotonic(), 0.001))
        try:
            sock.connect(path)
            return
        except (FileNotFoundError, ConnectionRefusedError) as error:
            raise Failure(1, f"no agent is running ({error.strerror} at {path})") from None
        except socket.timeout:
            raise Failure(6, "the agent did not take the connection within the timeout") from None
        except BlockingIOError:
            # The agent's queue of connections waiting to be taken is full: try again shortly.
            if time.monotonic() >= deadline:
                raise Failure(6, "the agent did not take the connection within the timeout") from None
            time.sleep(0.01)


def converse(path, selector, repeat, half_close, timeout):
    deadline = time.monotonic() + timeout
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        connect(sock, path, deadline)
        frame = struct.pack(">I", len(selector)) + selector
        try:
            # Python ignores SIGPIPE, so a refused connection shows here as BrokenPipeError.
            sock.settimeout(max(deadline - time.monotonic(), 0.001))
            sock.sendall(frame * repeat)
            if half_close:
                sock.shutdown(socket.SHUT_WR)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the reason (refused or full) is waiting to be read
        except socket.timeout:
            raise Failure(6, "the agent did not take the requests within the timeout") from None
        for _ in range(repeat):
            document = read_reply(sock, deadline)
            try:
                text = json.dumps(document, indent=2, sort_keys=True, default=printable)
            except RecursionError:
                raise Failure(10, "the reply nests deeper than this client prints") from None
            print(text, flush=True)


def main():
    parser = argparse.ArgumentParser(description="Asks the Halvorine Helper agent for a reply.")
    parser.add_argument("--socket", help="socket path (default: the runtime directory and --service)")
    parser.add_argument("--service", default="K7QX3M9P2A.halvorine.helper", help="service name")
    parser.add_argument("--timeout", type=float, default=120.0, help="seconds for all replies (default 120)")
    parser.add_argument("--repeat", type=int, default=1, help="requests on the one connection (default 1)")
    parser.add_argument("--half-close", action="store_true", help="shut down the sending side after the requests")
    parser.add_argument("request", choices=sorted(SELECTORS))
    try:
        arguments = parser.parse_args()
    except SystemExit as exit:
        return 0 if exit.code == 0 else 64
    if not 0 < arguments.timeout < float("inf") or arguments.repeat < 1:
        parser.print_usage(sys.stderr)
        return 64
    path = arguments.socket or os.path.join(runtime_directory(), arguments.service)
    try:
        converse(path, SELECTORS[arguments.request], arguments.repeat, arguments.half_close, arguments.timeout)
    except Failure as failure:
        print(f"client.py: {failure}", file=sys.stderr)
        return failure.status
    except OSError as error:
        print(f"client.py: {error}", file=sys.stderr)
        return 7
    except MemoryError:
        print("client.py: out of memory reading the reply", file=sys.stderr)
        return 7
    return 0


if __name__ == "__main__":
    sys.exit(main())
