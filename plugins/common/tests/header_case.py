"""Header names are case-insensitive: every header the program and the
plug-ins read is sent to a running server under four spellings of its name
(as written, lower case, upper case, alternating), and each must take the
same path.  A table of headers, each with a request and what shows that the
header was read; every exchange is one raw connection to 127.0.0.1 with
bounded waits.  Call check_header_names(test, port) from an engine's end to
end test while it serves a model."""
import os
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "server", "tests"))
import brindlecast_process  # noqa: E402

NOT_A_PICTURE = b"this is not a picture"


def spellings(name):
    alternating = "".join(c.upper() if i % 2 else c.lower() for i, c in enumerate(name))
    return [name, name.lower(), name.upper(), alternating]


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # names in lower case
        self.body = body


def read_reply(sock):
    """One response (an interim 100 is returned as one too)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError("connection closed before a reply: %r" % data)
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        rest += chunk
    return Reply(status, headers, rest[:length]), rest[length:]


def exchange(port, head_lines, body=b"", expect_continue=False):
    """Sends a request whose head is the given lines; the final reply, and
    whether an interim 100 Continue came before the body was sent."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.settimeout(10)
        head = ("\r\n".join(head_lines) + "\r\n\r\n").encode("latin-1")
        continued = False
        if expect_continue:
            sock.sendall(head)
            interim, _ = read_reply(sock)
            continued = interim.status == 100
            sock.sendall(body)
        else:
            sock.sendall(head + body)
        reply, _ = read_reply(sock)
        if reply.status == 100:
            continued = True
            reply, _ = read_reply(sock)
        return reply, continued


def post(target, *lines):
    return ["POST " + target + " HTTP/1.1", "Host: 127.0.0.1"] + list(lines)


def check_unreadable_picture(test, reply):
    """The body was taken as a picture (and refused as one)."""
    test.assertEqual((reply.status, reply.body), (415, b"Invalid or Unsupported Image Format"))


def case_content_type(port, name):
    reply, _ = exchange(port, post("/v1/model", name + ": image/png", "Content-Length: %d" % len(NOT_A_PICTURE)),
                        NOT_A_PICTURE)
    return reply


def case_content_length(port, name):
    reply, _ = exchange(port, post("/v1/model", "Content-Type: image/png", name + ": %d" % len(NOT_A_PICTURE)),
                        NOT_A_PICTURE)
    return reply


def case_accept_label(port, name):
    reply, _ = exchange(port, post("/v1/model?run=1", name + ": text/plain", "Content-Length: 0"))
    return reply


def check_label(test, reply):
    """The top-1 reply (or, from an engine with no label list loaded, its
    refusal), not the JSON document."""
    test.assertEqual(reply.headers.get("content-type"), "text/plain")
    if reply.status == 404:
        test.assertEqual(reply.body, b"Labels not loaded")
    else:
        test.assertEqual(reply.status, 200, reply.body)
        test.assertIn("x-softmax", reply.headers)


def case_accept_model(port, name):
    reply, _ = exchange(port, ["GET /v1/model HTTP/1.1", "Host: 127.0.0.1", name + ": application/vnd.kestrune.kfm"])
    return reply


def check_download(test, reply):
    """The model's bytes, or the answer of an engine that keeps none: not
    the model description."""
    if reply.status == 200:
        test.assertEqual(reply.headers.get("content-type"), "application/vnd.kestrune.kfm")
    else:
        test.assertEqual(reply.status, 404, reply.body)
        test.assertTrue(reply.body.startswith(b"Model Not Kept"), reply.body)


def case_expect(port, name):
    return exchange(port, post("/v1/model", "Content-Type: image/png", name + ": 100-continue",
                               "Content-Length: %d" % len(NOT_A_PICTURE)),
                    NOT_A_PICTURE, expect_continue=True)


def check_continued(test, result):
    reply, continued = result
    test.assertTrue(continued, "no 100 Continue before the body")
    check_unreadable_picture(test, reply)


def case_transfer_encoding(port, name):
    reply, _ = exchange(port, post("/v1/model", name + ": chunked"), b"5\r\nhello\r\n0\r\n\r\n")
    return reply


def check_length_required(test, reply):
    test.assertEqual((reply.status, reply.body), (411, b"Length Required"))
    test.assertEqual(reply.headers.get("connection"), "close")


# header name, request, check of what came back
HEADERS = [
    ("Content-Type", case_content_type, check_unreadable_picture),
    ("Content-Length", case_content_length, check_unreadable_picture),
    ("Accept", case_accept_label, check_label),
    ("Accept", case_accept_model, check_download),
    ("Expect", case_expect, check_continued),
    ("Transfer-Encoding", case_transfer_encoding, check_length_required),
]


def check_header_names(test, port):
    for header, request, check in HEADERS:
        for name in spellings(header):
            with test.subTest(header=name, request=request.__name__):
                check(test, request(port, name))


def check_new_server(test, program, folder, args, env, prefix):
    """check_header_names against a brindlecast started for it (program,
    working folder, arguments), which must then stop cleanly."""
    server = brindlecast_process.Server(program, folder, args, prefix=prefix, env=env, start_timeout=30)
    try:
        check_header_names(test, server.port)
    finally:
        code = server.stop()
    test.assertEqual(code, 0, server.final_stderr)
