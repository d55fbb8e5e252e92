#!/usr/bin/env python3
"""The TensorFlow Lite plug-in served by brindlecast on 127.0.0.1 and driven
by curl, every wait bounded: the descriptions, labels, a red picture's label
and normalised channel means, a raw tensor and one of the wrong size; then
the stand-alone benchmark with its table and CSV, a bad model, and a hostile
one (an AVERAGE_POOL_2D of stride 0, which TensorFlow Lite divides by) refused
from a file and from an upload while the server goes on.
Usage: tf_demo_test.py <brindlecast> <tf_demo_files> <folder of libbrindlecast-tflite.so>
                       <tflite_hostile_files>"""
import base64
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "server", "tests"))
import brindlecast_process  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "common", "tests"))
import header_case  # noqa: E402

PROGRAM, DEMO_FILES, PLUGIN_DIR, HOSTILE_FILES = sys.argv[1:5]
CURL = ["curl", "-sS", "--max-time", "10", "-H", "Expect:"]


def environment():
    """No LD_LIBRARY_PATH: the plug-in is opened from its own folder (the
    working directory) and finds TensorFlow Lite beside it by itself."""
    env = dict(os.environ)
    env.pop("LD_LIBRARY_PATH", None)
    return env


def red_ppm(width=4, height=4):
    return b"P6\n%d %d\n255\n" % (width, height) + b"\xff\x00\x00" * (width * height)


class TfliteDemo(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tflite-demo-")
        subprocess.run([DEMO_FILES, cls.tmp], check=True, timeout=60)
        cls.hostile = os.path.join(cls.tmp, "hostile")
        subprocess.run([HOSTILE_FILES, cls.hostile], check=True, timeout=60, stdout=subprocess.DEVNULL)
        cls.stride_zero = os.path.join(cls.hostile, "average_pool_stride_zero.tflite")
        cls.pool = os.path.join(cls.tmp, "pool.tflite")
        cls.red = os.path.join(cls.tmp, "red.ppm")
        with open(cls.red, "wb") as f:
            f.write(red_ppm())

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def curl(self, url, *args):
        return subprocess.run(CURL + list(args) + [url], stdout=subprocess.PIPE, timeout=30,
                              check=True).stdout

    def curl_status(self, url, *args):
        """(status, body) of a request."""
        out = self.curl(url, "-w", "\n%{http_code}", *args)
        body, _, status = out.rpartition(b"\n")
        return int(status), body

    def test_served(self):
        server = brindlecast_process.Server(PROGRAM, PLUGIN_DIR, ["-e", "tflite", "-m", self.pool],
                                            prefix="tflite-demo-server-", env=environment(),
                                            start_timeout=30)
        try:
            engine = json.loads(self.curl(server.url("/")))
            self.assertEqual((engine["engine"], engine["version"], engine["Delegate"]),
                             ("TensorFlow Lite", "2.4.1", "CPU"))
            model = json.loads(self.curl(server.url("/v1/model")))
            self.assertEqual(model["layer_count"], 1)
            self.assertEqual(model["layers"][0]["type"], "AVERAGE_POOL_2D")

            url = server.url("/v1/model")
            self.assertEqual(self.curl(url, "-H", "Content-Type: labels/plain",
                                       "--data-binary", "red\ngreen\nblue"), b"Success")
            picture = ["-H", "Content-Type: image/x-portable-pixmap", "--data-binary", "@" + self.red]
            self.assertEqual(self.curl(url + "?run=1", "-H", "Accept: text/plain", *picture), b"red")
            reply = json.loads(self.curl(url + "?run=1&imgproc=normalize&output=output", *picture))
            means = struct.unpack("<3f", base64.b64decode(reply["outputs"][0]["data"]))
            for got, want in zip(means, (1.0, 0.0, 0.0)):
                self.assertAlmostEqual(got, want, delta=1e-6)

            # Channel c of pixel i holds c + i: the averages are c + 7.5.
            values = [float(c + i) for i in range(16) for c in range(3)]
            raw = os.path.join(self.tmp, "input.raw")
            with open(raw, "wb") as f:
                f.write(struct.pack("<48f", *values))
            status, body = self.curl_status(url + "?run=2&output=output",
                                            "-H", "Content-Type: application/vnd.kestrune.tensor",
                                            "-H", "Accept: application/vnd.kestrune.tensor",
                                            "--data-binary", "@" + raw)
            self.assertEqual(status, 200, body)
            self.assertEqual(struct.unpack("<3f", body), (7.5, 8.5, 9.5))
            short = os.path.join(self.tmp, "short.raw")
            with open(short, "wb") as f:
                f.write(struct.pack("<47f", *values[:47]))
            status, body = self.curl_status(url + "?run=1", "-H", "Content-Type: application/vnd.kestrune.tensor",
                                            "--data-binary", "@" + short)
            self.assertEqual((status, body), (400, b"Input Tensor Size Mismatch"))
        finally:
            code = server.stop()
        self.assertEqual(code, 0, server.final_stderr)

    def test_header_names_in_any_letter_case(self):
        header_case.check_new_server(self, PROGRAM, PLUGIN_DIR, ["-e", "tflite", "-m", self.pool], environment(),
                                     "tflite-demo-server-")

    def test_benchmark_with_table_and_csv(self):
        csv = os.path.join(self.tmp, "bench.csv")
        # -A: the pool's row even when its time rounds to 0 us.
        run = subprocess.run([PROGRAM, "-e", "tflite", "-m", self.pool, "-b", "20", "-V", "-A", "-X", csv],
                             cwd=PLUGIN_DIR, env=environment(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             timeout=120)
        out, err = run.stdout.decode(), run.stderr.decode()
        self.assertEqual(run.returncode, 0, err)
        self.assertIn("nodes size: 1\n", err)
        self.assertIn("interpreter invoked \n", err)
        self.assertRegex(err, r"average time: [0-9.e+-]+ ms \n")
        self.assertRegex(out, r"\n   0\| +[0-9]+\| AVERAGE_POOL_2D   \| 1 +\| 0 +\| output \n")
        self.assertRegex(out, r"Average layer sum: [0-9]+\.[0-9]{4} ms\n")
        with open(csv) as f:
            lines = f.read().splitlines()
        self.assertEqual(lines[0], "index, name, type, time(us)")
        self.assertRegex(lines[1], r"^0, output, AVERAGE_POOL_2D, [0-9]+$")
        self.assertEqual(len(lines), 2)

    def test_bad_model(self):
        bad = os.path.join(self.tmp, "bad.tflite")
        run = subprocess.run([PROGRAM, "-e", "tflite", "-m", bad], cwd=PLUGIN_DIR, env=environment(),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(run.returncode, 1, run.stderr.decode())

    def test_stride_zero_refused_from_a_file(self):
        run = subprocess.run([PROGRAM, "-e", "tflite", "-m", self.stride_zero, "-b", "1"], cwd=PLUGIN_DIR,
                             env=environment(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        # 1 is the program's own refusal; a signal would be negative.
        self.assertEqual(run.returncode, 1, run.stderr.decode())
        self.assertNotIn("Sanitizer", run.stderr.decode())

    def test_stride_zero_upload_refused_and_serving_goes_on(self):
        server = brindlecast_process.Server(PROGRAM, PLUGIN_DIR, ["-e", "tflite"], prefix="tflite-demo-server-",
                                            env=environment(), start_timeout=30)
        try:
            url = server.url("/v1/model")
            status, body = self.curl_status(url, "-X", "PUT",
                                            "-F", "block_content=@%s;filename=m" % self.stride_zero)
            self.assertIn(b"error", body, status)
            self.assertEqual(self.curl_status(url + "?run=1")[0], 428)
            status, _ = self.curl_status(url, "-X", "PUT", "-F", "block_content=@%s;filename=m" % self.pool)
            self.assertEqual(status, 200)
            self.assertEqual(json.loads(self.curl(url))["layers"][0]["type"], "AVERAGE_POOL_2D")
        finally:
            code = server.stop()
        self.assertEqual(code, 0, server.final_stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
