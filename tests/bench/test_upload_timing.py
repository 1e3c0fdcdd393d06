"""bench/upload and bench/upload_trace: each peer's clock covers its chunks and nothing else, the
minimal receiver makes its file calls where the chunks say, and a perf trace is read into the
chunks' phases."""
import http.client
import importlib.machinery
import importlib.util
import os
import shutil
import tempfile
import textwrap
import unittest

BENCH = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "bench")


def load(name):
    loader = importlib.machinery.SourceFileLoader(name.replace("-", "_"), os.path.join(BENCH, name))
    spec = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


trace = load("upload_trace")
upload = trace.upload


class FloorAndReceiver(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="bench-timing-")
        self.addCleanup(shutil.rmtree, self.base, True)
        self.floor = upload.Floor(self.base)  # builds durable_floor; the receiver is built beside it

    def test_floor_span_leaves_out_its_start_and_clean_up(self):
        pids = []
        span = self.floor.run(2, 2, started=pids.extend)
        self.assertEqual(len(pids), 2)
        # The span is the loops' own chunk loops: their start (making 8 MiB each), the wait for the
        # start signal and the removal of their files lie outside it, inside the time around them.
        self.assertGreater(span, 0)
        self.assertLess(span, self.floor.around[-1])
        for i in range(2):
            self.assertEqual(os.listdir(os.path.join(self.floor.dir, f"loop-{i}")), [])

    def test_receiver_writes_each_chunk_at_its_offset_before_answering(self):
        receiver = upload.Receiver(self.base, files=True)
        self.addCleanup(receiver.stop)
        # Pieces of 1 MiB: chunks that end inside a piece and at a piece's edge.
        chunks = [os.urandom(3 * upload.MiB + 5), os.urandom(upload.MiB), b"x"]
        conn = http.client.HTTPSConnection(
            "127.0.0.1", receiver.port, context=upload.tls_client(), timeout=60
        )
        offset = 0
        for chunk in chunks:
            conn.request("PUT", "/upload", body=chunk, headers={"X-Offset": str(offset)})
            answer = conn.getresponse()
            answer.read()
            self.assertEqual(answer.status, 200)
            offset += len(chunk)
            # Answered only once the chunk is in the file and the record names its end.
            with open(os.path.join(receiver.dir, "data"), "rb") as f:
                self.assertEqual(f.read(), b"".join(chunks)[:offset])
            with open(os.path.join(receiver.dir, "task.json")) as f:
                self.assertIn(f'"offset":{offset},', f.read())
        conn.close()
        words = receiver.proc.stdout.readline().split()
        self.assertEqual(words[:2], ["chunks", "3"])
        self.assertNotIn("data", os.listdir(receiver.dir))


class TracePhases(unittest.TestCase):
    def parse(self, text):
        path = os.path.join(self.enterContext(tempfile.TemporaryDirectory()), "trace")
        with open(path, "w") as f:
            f.write(textwrap.dedent(text))
        return trace.calls(path)

    def test_engine_chunks_between_answers(self):
        calls = self.parse(
            """\
                 0.000 ( 0.050 ms): ostrane-engine/10 sendto(fd: 21, buff: 0x1, len: 510, flags: NOSIGNAL) = 510
                 1.000 ( 0.010 ms): ostrane-engine/10 recvfrom(fd: 21, ubuf: 0x2, size: 17408) = -1 EAGAIN
                 2.000 ( 0.020 ms): ostrane-engine/10 recvfrom(fd: 21, ubuf: 0x2, size: 17408) = 400
                 9.000 ( 0.030 ms): ostrane-engine/10 recvfrom(fd: 21, ubuf: 0x2, size: 262144) = 262144
                12.000 (         ): ostrane-engine/12 fdatasync(fd: 31)                     ...
                12.500 ( 0.100 ms): ostrane-engine/10 recvfrom(fd: 21, ubuf: 0x2, size: 17408) = -1 EAGAIN
                12.000 ( 6.000 ms): ostrane-engine/12  ... [continued]: fdatasync())       = 0
                18.100 ( 0.500 ms): ostrane-engine/12 fdatasync(fd: 32) = 0
                19.000 ( 1.000 ms): ostrane-engine/12 fsync(fd: 32) = 0
                21.000 ( 0.050 ms): ostrane-engine/10 sendto(fd: 21, buff: 0x1, len: 450, flags: NOSIGNAL) = 450
                30.000 ( 5.000 ms): ostrane-engine/12 fdatasync(fd: 31) = 0
                40.000 ( 0.050 ms): ostrane-engine/10 sendto(fd: 21, buff: 0x1, len: 450, flags: NOSIGNAL) = 450
            """
        )
        # One chunk asked for: the second span (the finish after it) is not one.
        rows = trace.phases(calls, 1, ("sendto",), ("recvfrom",))
        self.assertEqual(len(rows), 1)
        row = {k: round(v, 3) for k, v in rows[0].items()}
        self.assertEqual(
            row,
            {
                "a chunk": 21.0,
                "transfer": 11.95,
                "flush": 9.0,
                "chunk fdatasync": 6.0,
                "client's turn": 1.95,
                "body reads": 7.03,
                "last read to fdatasync": 2.97,
            },
        )

    def test_handshake_writes_are_no_chunks_and_a_single_thread_has_no_name(self):
        calls = self.parse(
            """\
                 0.000 ( 0.050 ms): write(fd: 4, buf: 0x1, count: 747) = 747
                 1.452 ( 0.029 ms): write(fd: 4, buf: 0x1, count: 255) = 255
                 7.300 ( 0.040 ms): write(fd: 4, buf: 0x2, count: 120) = 120
                51.792 (10.000 ms): fdatasync(fd: 5) = 0
                61.800 ( 1.000 ms): fdatasync(fd: 6) = 0
                63.000 ( 2.000 ms): fsync(fd: 6) = 0
                66.000 ( 0.052 ms): write(fd: 4, buf: 0x2, count: 131) = 131
                80.000 ( 0.013 ms): write(fd: 1, buf: 0x3, count: 38) = 38
            """
        )
        rows = trace.phases(calls, 4, ("write",))
        self.assertEqual(len(rows), 1)
        self.assertAlmostEqual(rows[0]["transfer"], 51.792 - 7.34)
        self.assertAlmostEqual(rows[0]["flush"], 66.0 - 51.792)

    def test_floor_chunks_run_from_one_folder_flush_to_the_next(self):
        calls = self.parse(
            """\
                10.000 ( 2.000 ms): fsync(fd: 5) = 0
                40.000 ( 3.000 ms): fsync(fd: 5) = 0
                70.000 ( 1.000 ms): fsync(fd: 5) = 0
            """
        )
        self.assertEqual([round(r["a chunk"], 3) for r in trace.floor_chunks(calls, 3)], [31.0, 28.0])


if __name__ == "__main__":
    unittest.main()
