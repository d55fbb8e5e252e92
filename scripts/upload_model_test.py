#!/usr/bin/env python3
"""scripts/upload_model.sh end to end: a model of 20 MiB uploaded in blocks to
brindlecast -e rt (a KFM file) and -e onnx (an ONNX file) on 127.0.0.1, then
downloaded byte for byte; the same file in one multipart element is answered
413 with the limit, not a closed connection.
Usage: upload_model_test.py <brindlecast> <rt_models> <folder of the plug-ins> [<onnx_models>]"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "server", "tests"))
import brindlecast_process  # noqa: E402

PROGRAM, RT_MODELS, PLUGIN_DIR = sys.argv[1:4]
ONNX_MODELS = sys.argv[4] if len(sys.argv) > 4 else None
UPLOAD = os.path.join(HERE, "upload_model.sh")


def environment():
    return brindlecast_process.plugin_environment(PLUGIN_DIR)


class Upload:
    engine = None
    env = environment()

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="upload-e2e-")
        subprocess.run([cls.writer(), cls.tmp, "upload"], check=True, timeout=120)
        cls.model = os.path.join(cls.tmp, cls.file_name)
        cls.server = brindlecast_process.Server(PROGRAM, cls.tmp, ["-e", cls.engine], prefix="upload-e2e-server-",
                                                env=cls.env, start_timeout=30)

    @classmethod
    def tearDownClass(cls):
        status = cls.server.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)
        assert status == 0, cls.server.final_stderr

    def test_1_one_element_over_the_limit_is_answered(self):
        run = subprocess.run(["curl", "-sS", "--max-time", "60", "-H", "Expect:", "-o", "-", "-w", "\n%{http_code}",
                              "-X", "PUT", "-F", "block_content=@" + self.model, self.server.url("/v1/model")],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=90)
        self.assertEqual(run.returncode, 0, run.stderr.decode())
        body, _, code = run.stdout.decode().rpartition("\n")
        self.assertEqual(code, "413")
        self.assertEqual(body, "Multipart Element Too Large (at most 4194304 bytes): upload the model in blocks")

    def test_2_blocks_up_and_the_same_bytes_down(self):
        self.assertGreaterEqual(os.path.getsize(self.model), 20 << 20)
        run = subprocess.run([UPLOAD, self.model, "127.0.0.1:%d" % self.server.port], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, timeout=300)
        self.assertEqual(run.returncode, 0, run.stderr.decode() + self.server.stderr())
        self.assertEqual(run.stdout, b'{"reply": "success"}\n')
        copy = os.path.join(self.tmp, "copy")
        subprocess.run(["curl", "-sS", "--fail", "--max-time", "60", "-H", "Accept: application/vnd.kestrune.kfm",
                        "-o", copy, self.server.url("/v1/model")], check=True, timeout=90)
        with open(self.model, "rb") as a, open(copy, "rb") as b:
            self.assertTrue(a.read() == b.read(), "the downloaded model differs from the uploaded one")

    def test_3_a_refused_block_stops_the_client(self):
        # A server that allows 8 MiB refuses the announced blocks.
        blocks = (os.path.getsize(self.model) + (1 << 20) - 1) >> 20
        small = brindlecast_process.Server(PROGRAM, self.tmp, ["-e", self.engine, "-M", str(8 << 20)],
                                           prefix="upload-e2e-small-", env=self.env, start_timeout=30)
        try:
            run = subprocess.run([UPLOAD, self.model, "127.0.0.1:%d" % small.port], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, timeout=120)
        finally:
            small.stop()
        self.assertEqual(run.returncode, 1)
        self.assertIn("block 1 of %d: HTTP 400: Requested model is larger than allowed" % blocks,
                      run.stderr.decode())


class Runtime(Upload, unittest.TestCase):
    engine = "rt"
    file_name = "upload.kfm"

    @staticmethod
    def writer():
        return RT_MODELS


@unittest.skipUnless(ONNX_MODELS, "built without ONNX Runtime")
class Onnx(Upload, unittest.TestCase):
    engine = "onnx"
    file_name = "upload.onnx"

    @staticmethod
    def writer():
        return ONNX_MODELS


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
