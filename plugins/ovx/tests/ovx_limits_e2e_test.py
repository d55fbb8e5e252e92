#!/usr/bin/env python3
"""Models and pictures past the runtime's limits, posted to `brindlecast -e ovx`
and `brindlecast -e rt` on 127.0.0.1 ports: every request is answered within
5 seconds, the server serves the next client, and its resident memory grows by
less than 64 MiB.  The models come from rt_models (the test KFM writer):
huge.kfm, a UINT8 image input of 268435460 rows, followed by a small picture;
vast.kfm, a softmax over 2^28 + 4 floats; tall.kfm, a UINT8 image input of
2^24 + 1 rows (loaded by the runtime, whose memory pool holds it, then a
picture refused: more values than a picture may be scaled to).
Usage: ovx_limits_e2e_test.py <brindlecast> <rt_models> <folder of the plug-ins>"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "server", "tests"))
import brindlecast_process  # noqa: E402

PROGRAM, MODELS, PLUGIN_DIR = sys.argv[1:4]
ANSWER_SECONDS = 5
GROWTH_KIB = 64 * 1024
REFUSED = {"error": "model load error"}


def environment():
    return brindlecast_process.plugin_environment(PLUGIN_DIR, threads=2)


def memory_kib(pid):
    """(VmRSS, VmHWM) of a process in KiB."""
    got = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key = line.split(":", 1)[0]
            if key in ("VmRSS", "VmHWM"):
                got[key] = int(line.split()[1])
    return got["VmRSS"], got["VmHWM"]


class Limits:
    """One engine serving the colour demo, then sent the three reproducers."""
    ENGINE = None
    TALL_LOADS = None  # whether the engine holds tall.kfm

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ovx-limits-%s-" % cls.ENGINE)
        subprocess.run([MODELS, cls.tmp], check=True, timeout=60, env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
        cls.server = brindlecast_process.Server(
            PROGRAM, cls.tmp, ["-e", cls.ENGINE, "-m", os.path.join(cls.tmp, "demo.kfm")],
            prefix="ovx-limits-%s-server-" % cls.ENGINE, env=environment(), start_timeout=20)
        with open(os.path.join(cls.tmp, "red.ppm"), "rb") as f:
            cls.picture = f.read()

    @classmethod
    def tearDownClass(cls):
        cls.server.kill()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def request(self, method, target, body=None, headers=None):
        """(status, body, seconds) of one request on a fresh connection."""
        started = time.monotonic()
        c = self.server.connection(timeout=2 * ANSWER_SECONDS)
        try:
            c.request(method, target, body=body, headers=headers or {})
            r = c.getresponse()
            return r.status, r.read(), time.monotonic() - started
        finally:
            c.close()

    def upload(self, name):
        with open(os.path.join(self.tmp, name), "rb") as f:
            model = f.read()
        boundary = "KfmUpload"
        body = (("--%s\r\nContent-Disposition: form-data; name=\"block_content\"; filename=\"%s\"\r\n"
                 "Content-Type: application/octet-stream\r\n\r\n" % (boundary, name)).encode() + model +
                ("\r\n--%s--\r\n" % boundary).encode())
        status, reply, seconds = self.request("PUT", "/v1/model", body,
                                              {"Content-Type": "multipart/form-data; boundary=" + boundary})
        self.assertLess(seconds, ANSWER_SECONDS, "upload of " + name)
        self.assertEqual(status, 200, reply)
        return json.loads(reply)

    def post_picture(self):
        status, body, seconds = self.request("POST", "/v1/infer?run=1", self.picture,
                                             {"Content-Type": "image/x-portable-pixmap", "Accept": "text/plain"})
        self.assertLess(seconds, ANSWER_SECONDS, "picture")
        return status, body

    def assert_serves_next_client(self):
        status, body, seconds = self.request("GET", "/")
        self.assertEqual(status, 200)
        self.assertLess(seconds, ANSWER_SECONDS)
        self.assertIn("engine", json.loads(body))

    def assert_grew_little(self, what):
        rss, hwm = memory_kib(self.server.proc.pid)
        print("%-3s %-26s peak %+7d KiB, resident %+7d KiB" % (self.ENGINE, what, hwm - self.hwm_before,
                                                               rss - self.rss_before), flush=True)
        self.assertLess(hwm - self.hwm_before, GROWTH_KIB,
                        "%s: peak %d KiB before, %d KiB after" % (what, self.hwm_before, hwm))
        self.assertLess(rss - self.rss_before, GROWTH_KIB,
                        "%s: resident %d KiB before, %d KiB after" % (what, self.rss_before, rss))

    def test_reproducers(self):
        # The demo answers a picture first, so what a first request sets up
        # is in place before memory is measured.
        status, body = self.post_picture()
        self.assertEqual((status, body), (200, b"red"))
        self.rss_before, self.hwm_before = memory_kib(self.server.proc.pid)

        with self.subTest("huge.kfm and a picture"):
            self.assertEqual(self.upload("huge.kfm"), REFUSED)
            status, _ = self.post_picture()
            self.assertNotEqual(status, 200)
            self.assert_serves_next_client()
            self.assert_grew_little("huge.kfm")

        with self.subTest("vast.kfm"):
            self.assertEqual(self.upload("vast.kfm"), REFUSED)
            self.assert_serves_next_client()
            self.assert_grew_little("vast.kfm")

        with self.subTest("tall.kfm and a picture"):
            if self.TALL_LOADS:
                self.assertEqual(self.upload("tall.kfm"), {"reply": "success"})
                self.assertEqual(self.post_picture(), (415, b"Invalid or Unsupported Image Format"))
            else:
                self.assertEqual(self.upload("tall.kfm"), REFUSED)
                status, _ = self.post_picture()
                self.assertNotEqual(status, 200)
            self.assert_serves_next_client()
            self.assert_grew_little("tall.kfm")

        # The refusals leave a server that loads and serves a model.
        self.assertEqual(self.upload("demo.kfm"), {"reply": "success"})
        self.assertEqual(self.post_picture(), (200, b"red"))


class OpenVx(Limits, unittest.TestCase):
    # Without a memory pool every layer tensor counts against the bound:
    # 2^24 + 1 rows count as 64 MiB of FLOAT32.
    ENGINE, TALL_LOADS = "ovx", False


class Runtime(Limits, unittest.TestCase):
    # The input is placed in the 48 MiB memory pool.
    ENGINE, TALL_LOADS = "rt", True


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
