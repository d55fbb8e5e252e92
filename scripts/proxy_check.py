#!/usr/bin/env python3
"""The example nginx configuration (scripts/nginx-brindlecast.conf) tried with
Debian's nginx on 127.0.0.1: two brindlecast servers (the demonstration
models) behind one nginx, both answering in turn; /shutdown and PUT refused
through the proxy; and a client that trickles its body one byte a second
delays another client's request through the proxy by no more than 100 ms.
nginx runs as a child of this script (no daemon, one process, its own prefix
and temporary folders in a temporary folder) and is stopped by its PID.
    scripts/proxy_check.py <build tree>"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "server", "tests"))
import brindlecast_process  # noqa: E402


def fail(text):
    print("proxy_check: " + text, file=sys.stderr)
    sys.exit(1)


def request(port, method, target, body=b"", headers=(), timeout=10):
    """One request on its own connection: (status, body, seconds taken)."""
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: %d\r\n" % (
            method, target, len(body))
        head += "".join(h + "\r\n" for h in headers) + "\r\n"
        s.sendall(head.encode() + body)
        reply = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
            head, sep, rest = reply.partition(b"\r\n\r\n")
            length = re.search(rb"\r\ncontent-length: *([0-9]+)", head, re.I)
            if sep and length and len(rest) >= int(length.group(1)):
                break  # the whole reply, whether or not the server closes
    taken = time.monotonic() - start
    status_line, _, rest = reply.partition(b"\r\n")
    if not status_line.startswith(b"HTTP/1."):
        fail("no reply to %s %s: %r" % (method, target, reply[:200]))
    return int(status_line.split()[1]), rest.partition(b"\r\n\r\n")[2], taken


def main():
    if len(sys.argv) != 2:
        fail("usage: proxy_check.py <build tree>")
    build = os.path.abspath(sys.argv[1])
    program = os.path.join(build, "server", "brindlecast")
    models = os.path.join(build, "models")
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    if not os.access(nginx, os.X_OK):
        fail("no nginx (setup.sh installs it)")
    work = tempfile.mkdtemp(prefix="kestrune-proxy-")
    servers, proxy = [], None
    try:
        # The plug-ins' folder on the search path: under the sanitizers the
        # program's own run path does not reach its dlopen.
        env = dict(os.environ)
        env["LD_LIBRARY_PATH"] = os.path.join(build, "lib")
        servers = [brindlecast_process.Server(program, work, ["-e", "rt", "-m", os.path.join(models, m)],
                                              prefix="proxy-server-", env=env, start_timeout=30)
                   for m in ("demo.kfm", "softmax.kfm")]
        port = brindlecast_process.free_port()
        # The shipped configuration with this run's ports.
        with open(os.path.join(HERE, "nginx-brindlecast.conf")) as f:
            conf = f.read()
        conf = conf.replace("127.0.0.1:8080", "127.0.0.1:%d" % servers[0].port)
        conf = conf.replace("127.0.0.1:8081", "127.0.0.1:%d" % servers[1].port)
        conf = re.sub(r"listen 8000;", "listen 127.0.0.1:%d;" % port, conf)
        with open(os.path.join(work, "brindlecast.conf"), "w") as f:
            f.write(conf)
        with open(os.path.join(work, "nginx.conf"), "w") as f:
            f.write("""daemon off;
master_process off;
pid {w}/nginx.pid;
error_log {w}/error.log warn;
events {{ worker_connections 64; }}
http {{
    access_log off;
    client_body_temp_path {w}/client_body;
    proxy_temp_path {w}/proxy;
    fastcgi_temp_path {w}/fastcgi;
    uwsgi_temp_path {w}/uwsgi;
    scgi_temp_path {w}/scgi;
    include {w}/brindlecast.conf;
}}
""".format(w=work))
        proxy = subprocess.Popen([nginx, "-p", work, "-c", os.path.join(work, "nginx.conf"), "-e",
                                  os.path.join(work, "error.log")],
                                 stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "nginx.err"), "wb"))
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if proxy.poll() is not None or time.monotonic() > deadline:
                    with open(os.path.join(work, "nginx.err"), "rb") as f:
                        fail("nginx did not start: " + f.read().decode(errors="replace"))
                time.sleep(0.05)

        # Both servers answer, in turn.
        names = set()
        for _ in range(4):
            status, body, _ = request(port, "GET", "/")
            if status != 200:
                fail("GET / through the proxy: %d %r" % (status, body[:200]))
            names.update(re.findall(rb'"model":\{"uuid":"[^"]*","name":"([^"]*)"', body))
        if names != {b"colour-demo", b"softmax"}:
            fail("the two servers did not both answer (models seen: %r)" % names)
        with open(os.path.join(models, "green.ppm"), "rb") as f:
            green = f.read()
        labels = set()
        for _ in range(2):
            status, body, _ = request(port, "POST", "/v1/infer?run=1", green,
                                      ("Content-Type: image/x-portable-pixmap", "Accept: text/plain"))
            labels.add((status, body))
        if (200, b"green") not in labels:
            fail("a picture through the proxy got %r" % labels)
        print("proxy_check: two servers behind nginx both serve")

        # Refused by the proxy, never reaching a server.
        for method, target in (("GET", "/shutdown"), ("POST", "/shutdown?now"), ("PUT", "/v1/model"), ("PUT", "/"),
                               ("DELETE", "/v1/model")):
            status, _, _ = request(port, method, target, b"x" if method != "GET" else b"")
            if status != 403:
                fail("%s %s through the proxy answered %d, not 403" % (method, target, status))
        for s in servers:
            if s.proc.poll() is not None:
                fail("a server stopped: " + s.stderr())
            status, _, _ = request(s.port, "GET", "/")
            if status != 200:
                fail("a server no longer answers directly")
        print("proxy_check: /shutdown and PUT refused through the proxy")

        # A client trickling its body one byte a second, and another client's
        # requests meanwhile.
        baseline = sorted(request(port, "GET", "/")[2] for _ in range(5))[2]
        slow = socket.create_connection(("127.0.0.1", port), timeout=10)
        slow.sendall(b"POST /v1/infer?run=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     b"Content-Type: image/x-portable-pixmap\r\nContent-Length: %d\r\n\r\n" % len(green))
        worst = 0.0
        try:
            for i in range(4):
                slow.sendall(green[i:i + 1])
                for _ in range(3):
                    status, _, taken = request(port, "GET", "/")
                    if status != 200:
                        fail("GET / beside the trickling client answered %d" % status)
                    worst = max(worst, taken)
                time.sleep(1.0)
        finally:
            slow.close()
        if worst - baseline > 0.1:
            fail("a trickling client delayed another request by %.3f s (alone %.3f s)" % (worst - baseline, baseline))
        print("proxy_check: beside a client trickling a byte a second, requests took at most %.3f s "
              "(alone %.3f s)" % (worst, baseline))
    finally:
        if proxy is not None and proxy.poll() is None:
            proxy.send_signal(signal.SIGQUIT)
            try:
                proxy.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proxy.kill()
                proxy.wait(timeout=5)
        statuses = [s.stop() for s in servers]
        shutil.rmtree(work, ignore_errors=True)
    if any(statuses):
        fail("a server exited with %r" % statuses)
    print("proxy_check: passed")


if __name__ == "__main__":
    main()
