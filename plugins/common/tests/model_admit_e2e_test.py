#!/usr/bin/env python3
"""Hostile model files against a running brindlecast with an engine over an
outside library (onnx, armnn, tflite), every wait bounded, servers on
127.0.0.1 stopped by their PID.

Each hostile file written by the test tree's fixture program, uploaded with
PUT /v1/model (block-wise) and given with -m: refused within 10 s, no file
content in any reply, the server's resident memory grows by less than 64 MB,
the next client is served and a valid model loads again and answers as
before. With "mutants": one-byte mutants of the valid fixtures uploaded to
one server: no signal, no hang, no file read; the outcomes are counted.

Usage: model_admit_e2e_test.py <brindlecast> <plug-in folder> <engine>
           <hostile files program> <valid files program> [mutants]
The mutant count comes from MODEL_MUTANTS (default 2000), the seed from
MODEL_MUTANT_SEED (default 1)."""
import base64
import http.client
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "server", "tests"))
import brindlecast_process  # noqa: E402

PROGRAM, PLUGIN_DIR, ENGINE, HOSTILE, VALID = sys.argv[1:6]
MODE = sys.argv[6] if len(sys.argv) > 6 else "hostile"
ONNX = ENGINE == "onnx"
# What a refused upload answers: the engine's failed load.
REFUSED_REPLY = {"error": "invalid model"} if ONNX else {"error": "model load error"}
REFUSED_LINE = "[ERROR] model refused: "
LIMIT_SECONDS = 10
GROWTH_BYTES = 64 << 20
BLOCK = 1 << 20
# The start of /etc/passwd: no reply may carry it.
SECRET = b"root:"


def environment():
    return brindlecast_process.plugin_environment(PLUGIN_DIR)


def multipart(parts):
    boundary = "ModelAdmission7d1c"
    out = b""
    for name, data in parts:
        out += ("--%s\r\nContent-Disposition: form-data; name=\"%s\"" % (boundary, name)).encode()
        if name == "block_content":
            out += b"; filename=\"model\"\r\nContent-Type: application/octet-stream"
        out += b"\r\n\r\n" + data + b"\r\n"
    out += ("--%s--\r\n" % boundary).encode()
    return out, "multipart/form-data; boundary=" + boundary


def resident_bytes(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def children(pid):
    """The server's child processes (a checker left running or a zombie)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append((int(entry), fields[0]))
    return found


def descriptor_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def json_data_fields(value):
    """Every base64 "data" text of a reply document, decoded."""
    found = []
    if isinstance(value, dict):
        for k, v in value.items():
            if k == "data" and isinstance(v, str):
                try:
                    found.append(base64.b64decode(v))
                except ValueError:
                    pass
            else:
                found += json_data_fields(v)
    elif isinstance(value, list):
        for v in value:
            found += json_data_fields(v)
    return found


class Files:
    """The fixture programs' files in one temporary folder."""

    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="model-admit-%s-" % ENGINE)
        self.hostile_dir = os.path.join(self.tmp, "hostile")
        self.valid_dir = os.path.join(self.tmp, "valid")
        os.mkdir(self.valid_dir)
        subprocess.run([HOSTILE, self.hostile_dir], check=True, timeout=60, stdout=subprocess.DEVNULL)
        subprocess.run([VALID, self.valid_dir], check=True, timeout=60, stdout=subprocess.DEVNULL)
        # file -> outcome ("refused", "upload-refused", "contained", "loads")
        self.hostile = {}
        listing = os.path.join(self.hostile_dir, "expected.txt")
        if os.path.exists(listing):
            with open(listing) as f:
                for line in f:
                    if line.strip():
                        name, outcome = line.split()
                        self.hostile[name] = outcome
        else:
            for name in sorted(os.listdir(self.hostile_dir)):
                if name.endswith(".tflite"):
                    self.hostile[name] = "refused"
        if ONNX:
            self.model = os.path.join(self.valid_dir, "gap.onnx")
            self.picture = os.path.join(self.valid_dir, "green.png")
        else:
            self.model = os.path.join(self.valid_dir, "pool.tflite")
            self.picture = os.path.join(self.valid_dir, "red.png")

    def remove(self):
        shutil.rmtree(self.tmp, ignore_errors=True)


class Client:
    """Requests to one server, on a connection opened again when it ends."""

    def __init__(self, server):
        self.server = server
        self.conn = None
        self.err_offset = 0

    def request(self, method, path, body=None, headers=None, timeout=LIMIT_SECONDS):
        for attempt in (0, 1):
            if self.conn is None:
                self.conn = self.server.connection(timeout=timeout)
            self.conn.timeout = timeout
            if self.conn.sock is not None:
                self.conn.sock.settimeout(timeout)
            try:
                self.conn.request(method, path, body=body, headers=headers or {})
                r = self.conn.getresponse()
                data = r.read()
                if r.getheader("Connection", "").lower() == "close":
                    self.close()
                return r.status, data
            except (ConnectionError, http.client.RemoteDisconnected, http.client.BadStatusLine):
                self.close()
                if attempt:
                    raise
        raise AssertionError("unreachable")

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None

    def upload(self, model):
        """PUT /v1/model block by block; the last reply (status, document)."""
        count = max(1, (len(model) + BLOCK - 1) // BLOCK)
        for i in range(count):
            parts = [("block_count", str(count).encode())] if i == 0 else []
            parts.append(("block_content", model[i * BLOCK:(i + 1) * BLOCK]))
            body, content_type = multipart(parts)
            status, data = self.request("PUT", "/v1/model", body, {"Content-Type": content_type})
        return status, data

    def new_stderr(self):
        """The server's stderr written since the last call."""
        text = self.server.stderr()
        new = text[self.err_offset:]
        self.err_offset = len(text)
        return new

    def post_picture(self, path):
        with open(path, "rb") as f:
            picture = f.read()
        # TensorFlow Lite's JSON reply holds output data only for named outputs.
        query = "run=1&imgproc=normalize" + ("&output=output" if ENGINE == "tflite" else "")
        return self.request("POST", "/v1/model?" + query, picture, {"Content-Type": "image/png"})


class ServerCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.files = Files()

    @classmethod
    def tearDownClass(cls):
        cls.files.remove()

    def start(self, model=None):
        extra = ["-e", ENGINE] + (["-m", model] if model else [])
        return brindlecast_process.Server(PROGRAM, PLUGIN_DIR, extra, prefix="model-admit-server-",
                                          env=environment(), start_timeout=30)

    def assert_no_secret(self, data, what):
        self.assertNotIn(SECRET, data, what)
        try:
            document = json.loads(data)
        except ValueError:
            return
        for field in json_data_fields(document):
            self.assertNotIn(SECRET, field, what)

    def assert_serves_valid(self, client, expected, what):
        """The valid model uploaded again answers the picture as at first."""
        with open(self.files.model, "rb") as f:
            status, data = client.upload(f.read())
        self.assertEqual((status, json.loads(data)), (200, {"reply": "success"}), what)
        status, data = client.post_picture(self.files.picture)
        self.assertEqual(status, 200, what)
        self.assertEqual(json_data_fields(json.loads(data)), expected, what)


class Hostile(ServerCase):
    @staticmethod
    def idle_descriptors(client):
        """The server's open descriptors with no client connected."""
        client.close()
        time.sleep(0.2)
        return descriptor_count(client.server.proc.pid)

    def test_uploads_are_refused_and_the_server_goes_on(self):
        server = self.start(self.files.model)
        client = Client(server)
        try:
            pid = server.proc.pid
            status, data = client.post_picture(self.files.picture)
            self.assertEqual(status, 200)
            expected = json_data_fields(json.loads(data))
            self.assertTrue(expected)
            # The baseline holds an uploaded model: a model file's own
            # descriptor (TensorFlow Lite keeps its mapping's open) is not
            # one the hostile uploads could leave behind.
            self.assert_serves_valid(client, expected, "before the hostile uploads")
            base_rss = resident_bytes(pid)
            base_fds = self.idle_descriptors(client)
            client.new_stderr()
            for name, outcome in sorted(self.files.hostile.items()):
                with self.subTest(file=name):
                    with open(os.path.join(self.files.hostile_dir, name), "rb") as f:
                        model = f.read()
                    start = time.monotonic()
                    status, data = client.upload(model)
                    elapsed = time.monotonic() - start
                    self.assertLess(elapsed, LIMIT_SECONDS, name)
                    self.assert_no_secret(data, name)
                    self.assertIsNone(server.proc.poll(), name + ": the server ended")
                    err = client.new_stderr()
                    if outcome == "loads":
                        self.assertEqual((status, json.loads(data)), (200, {"reply": "success"}), name)
                        status, data = client.request("POST", "/v1/model?run=1")
                        self.assert_no_secret(data, name)
                    else:
                        self.assertEqual((status, json.loads(data)), (200, REFUSED_REPLY), name)
                        self.assertEqual(err.count(REFUSED_LINE), 1, name + ": " + err)
                        # The failed load leaves no model: POST answers 428.
                        status, data = client.request("POST", "/v1/model?run=1")
                        self.assertEqual(status, 428, name)
                    self.assertLess(resident_bytes(pid) - base_rss, GROWTH_BYTES, name)
                    # The next client: a connection of its own.
                    other = Client(server)
                    status, data = other.request("GET", "/")
                    other.close()
                    self.assertEqual(status, 200, name)
                    self.assert_no_secret(data, name)
            self.assertEqual(children(pid), [], "a checker left behind")
            self.assertEqual(self.idle_descriptors(client), base_fds, "descriptors left open")
            self.assert_serves_valid(client, expected, "after the hostile uploads")
        finally:
            client.close()
            code = server.stop()
        self.assertEqual(code, 0, server.final_stderr)

    def test_model_files_are_refused(self):
        for name, outcome in sorted(self.files.hostile.items()):
            with self.subTest(file=name):
                path = os.path.join(self.files.hostile_dir, name)
                if outcome in ("loads", "upload-refused"):
                    # Loads as a model file (an outside file beside it is
                    # its own): served, with nothing of /etc/passwd.
                    server = self.start(path)
                    try:
                        client = Client(server)
                        status, data = client.request("GET", "/v1/model")
                        self.assertEqual(status, 200, name)
                        self.assert_no_secret(data, name)
                        client.close()
                    finally:
                        code = server.stop()
                    self.assertEqual(code, 0, name + ": " + server.final_stderr)
                    continue
                start = time.monotonic()
                port = str(brindlecast_process.free_port())
                proc = subprocess.Popen([PROGRAM, "-e", ENGINE, "-m", path, "-H", port, "-l"], cwd=PLUGIN_DIR,
                                        env=environment(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                try:
                    out, errb = proc.communicate(timeout=LIMIT_SECONDS + 20)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    out, errb = proc.communicate(timeout=10)
                run = subprocess.CompletedProcess(proc.args, proc.returncode, out, errb)
                elapsed = time.monotonic() - start
                err = run.stderr.decode(errors="replace")
                self.assertEqual(run.returncode, 1, name + ": " + err)
                self.assertLess(elapsed, LIMIT_SECONDS, name)
                self.assertEqual(err.count(REFUSED_LINE), 1, name + ": " + err)
                self.assertIn("failed to load model " + path, err, name)
                self.assertNotIn(SECRET, run.stdout + run.stderr, name)


def outcome_of(status, data, err):
    if status == 200 and data.startswith(b"{") and json.loads(data) == {"reply": "success"}:
        return "loaded"
    refusal = re.search(re.escape(REFUSED_LINE) + r"(.*)", err)
    if not refusal:
        return "other"
    reason = refusal.group(1)
    if "killed by signal" in reason:
        return "checker: killed by a signal"
    if "took longer than" in reason:
        return "checker: time-out"
    if "memory limit" in reason:
        return "checker: memory limit"
    if "could not load it" in reason:
        return "checker: the library refused it"
    if "check" in reason:
        return "checker: other"
    return "refused by the guard"


class Mutants(ServerCase):
    def test_one_byte_mutants(self):
        count = int(os.environ.get("MODEL_MUTANTS", "2000"))
        rng = random.Random(int(os.environ.get("MODEL_MUTANT_SEED", "1")))
        seeds = [self.files.model] + [os.path.join(self.files.hostile_dir, n)
                                      for n, o in sorted(self.files.hostile.items()) if o == "loads"]
        originals = []
        for path in seeds:
            with open(path, "rb") as f:
                originals.append(f.read())
        server = self.start()
        client = Client(server)
        counts = {}
        slowest = 0.0
        try:
            pid = server.proc.pid
            client.upload(originals[0])
            rss = resident_bytes(pid)
            client.new_stderr()
            for i in range(count):
                original = originals[i % len(originals)]
                at = rng.randrange(len(original))
                value = rng.randrange(255)
                value = value if value < original[at] else value + 1  # never the same byte
                mutant = original[:at] + bytes([value]) + original[at + 1:]
                what = "mutant %d (byte %d of seed %d set to %d)" % (i, at, i % len(originals), value)
                start = time.monotonic()
                status, data = client.upload(mutant)
                elapsed = time.monotonic() - start
                slowest = max(slowest, elapsed)
                self.assertLess(elapsed, LIMIT_SECONDS, what)
                self.assertIsNone(server.proc.poll(), what + ": the server ended")
                self.assert_no_secret(data, what)
                outcome = outcome_of(status, data, client.new_stderr())
                self.assertNotEqual(outcome, "other", what + ": %d %r" % (status, data))
                if outcome == "loaded":
                    # The load's run had this input: it ends.
                    status, data = client.request("POST", "/v1/model?run=1")
                    self.assert_no_secret(data, what)
                counts[outcome] = counts.get(outcome, 0) + 1
                # No refused upload makes the server itself grow (loads of
                # valid mutants come and go; a sanitizer's quarantine grows
                # slowly). A mutant that loads is a model like any other and
                # may hold tensors up to the checks' bound while it is loaded.
                grown, rss = resident_bytes(pid) - rss, resident_bytes(pid)
                if outcome != "loaded":
                    self.assertLess(grown, GROWTH_BYTES, what)
            self.assertEqual(children(pid), [], "a checker left behind")
        finally:
            client.close()
            code = server.stop()
            print("\n%s: %d one-byte mutants of %d valid models, slowest upload %.2f s" %
                  (ENGINE, count, len(originals), slowest))
            for outcome in sorted(counts):
                print("  %-36s %6d" % (outcome, counts[outcome]))
        self.assertEqual(code, 0, server.final_stderr)


if __name__ == "__main__":
    suite = Mutants if MODE == "mutants" else Hostile
    result = unittest.TextTestRunner(verbosity=2).run(unittest.TestLoader().loadTestsFromTestCase(suite))
    sys.exit(0 if result.wasSuccessful() else 1)
