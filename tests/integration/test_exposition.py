"""The exposition as a client sees it: text format, protocol buffers,
compression, and the optional run-time and process families."""

import gzip
import shutil
import subprocess
import time
import unittest
import zlib

import support
from shaperstat_test.exposition import Family, read_delimited
from support import start_class_server

ZSTD_MAGIC = b"\x28\xb5\x2f\xfd"
GAUGE_TYPE = 1


class ExpositionTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        start_class_server(cls)

    def scrape(self, headers=None):
        answer = support.request(self.port, "/metrics", headers=headers)
        self.assertEqual(answer.status, 200)
        return answer

    def test_text_format_passes_promtool(self):
        promtool = shutil.which("promtool")
        if not promtool:
            self.skipTest("promtool is not installed")
        answer = self.scrape()
        self.assertEqual(answer.header("Content-Type"), support.TEXT_CONTENT_TYPE)
        self.assertIsNone(answer.header("Content-Encoding"))
        checked = subprocess.run([promtool, "check", "metrics"],
                                 input=answer.body, capture_output=True, timeout=60)
        report = (checked.stdout + checked.stderr).decode()
        # Status 3 reports lint findings only; parse errors give status 1.
        self.assertIn(checked.returncode, (0, 3), report)
        for finding in filter(None, report.splitlines()):
            # The common and qdisc families are gauges by design, also the *_total ones.
            self.assertIn('non-counter metrics should not have "_total" suffix', finding)

    def test_text_families_are_sorted_and_typed(self):
        text = self.scrape().text
        names = support.family_names(text)
        self.assertEqual(names, sorted(names))
        self.assertEqual(len(names), len(set(names)))
        types = {line.split()[2]: line.split()[3]
                 for line in text.splitlines() if line.startswith("# TYPE ")}
        # Gauges, but for the counters of the class records and of the qdisc
        # records that came with them (present where the host has objects that
        # send them), of filters and actions, and the exporter's own counts.
        for name, kind in types.items():
            if kind != "gauge":
                self.assertEqual(kind, "counter", name)
                self.assertTrue(name.startswith(("class_", "qdisc_htb_", "qdisc_fq_pie_",
                                                 "qdisc_hhf_", "filter_", "action_",
                                                 "shaperstat_")), name)
                self.assertTrue(name.endswith("_total"), name)
        self.assertEqual(types["shaperstat_scrape_errors_total"], "counter")
        self.assertRegex(text, r'(?m)^exporter_build_info\{version="1\.0\.0",revision="",'
                               r'branch="",goversion="[^"]+"\} 1$')

    def test_protobuf_when_asked(self):
        answer = self.scrape({"Accept": support.PROTOBUF_ACCEPT})
        self.assertEqual(answer.header("Content-Type"), support.PROTOBUF_ACCEPT)
        families = {f.name: f for f in map(Family, read_delimited(answer.body))}
        build_info = families["exporter_build_info"]
        self.assertEqual(build_info.type, GAUGE_TYPE)
        self.assertEqual(len(build_info.metrics), 1)
        labels, value = build_info.metrics[0]
        self.assertEqual(labels["version"], "1.0.0")
        self.assertEqual(set(labels), {"version", "revision", "branch", "goversion"})
        self.assertEqual(value, 1.0)
        # The same families as the text format.
        text_names = set(support.family_names(self.scrape().text))
        self.assertEqual(set(families), text_names)

    def test_protobuf_decodes_with_protoc(self):
        protoc = shutil.which("protoc")
        if not protoc:
            self.skipTest("protoc is not installed")
        body = self.scrape({"Accept": support.PROTOBUF_ACCEPT}).body
        names = []
        for message in read_delimited(body):
            decoded = subprocess.run([protoc, "--decode_raw"], input=message,
                                     capture_output=True, timeout=60)
            self.assertEqual(decoded.returncode, 0, decoded.stderr)
            # protoc guesses whether a length-delimited field is text or a
            # nested message, so the names come from the test library's reader.
            names.append(Family(message).name)
            if names[-1] == "exporter_build_info":
                self.assertIn('1: "exporter_build_info"', decoded.stdout.decode())
                self.assertRegex(decoded.stdout.decode(),
                                 r'1: "version"\s*2: "1\.0\.0"')
        self.assertIn("exporter_build_info", names)
        self.assertEqual(names, sorted(names))

    def test_compression_follows_accept_encoding(self):
        cases = [
            ("gzip", "gzip"),
            ("gzip;q=0, zstd", "zstd"),
            ("zstd", "zstd"),
            ("zstd;q=0.5, gzip;q=0.9", "gzip"),
            ("identity", None),
            ("br", None),
            ("", None),
        ]
        plain_keys = support.sample_keys(self.scrape().text)
        for accept_encoding, encoding in cases:
            with self.subTest(accept_encoding=accept_encoding):
                answer = self.scrape({"Accept-Encoding": accept_encoding})
                self.assertEqual(answer.header("Content-Encoding"), encoding)
                self.assertEqual(answer.header("Content-Type"), support.TEXT_CONTENT_TYPE)
                body = self.decompress(answer.body, encoding)
                self.assertEqual(support.sample_keys(body.decode()), plain_keys)

    def decompress(self, body, encoding):
        if encoding is None:
            return body
        if encoding == "gzip":
            self.assertEqual(body[:2], b"\x1f\x8b")
            return zlib.decompress(body, wbits=16 + zlib.MAX_WBITS)
        self.assertEqual(body[:4], ZSTD_MAGIC)
        zstd = shutil.which("zstd")
        if not zstd:
            self.skipTest("the zstd command is not installed; only the magic bytes were checked")
        decoded = subprocess.run([zstd, "-d", "-c"], input=body, capture_output=True, timeout=60)
        self.assertEqual(decoded.returncode, 0, decoded.stderr)
        return decoded.stdout

    def test_protobuf_can_be_compressed(self):
        answer = self.scrape({"Accept": support.PROTOBUF_ACCEPT, "Accept-Encoding": "gzip"})
        self.assertEqual(answer.header("Content-Encoding"), "gzip")
        messages = read_delimited(gzip.decompress(answer.body))
        self.assertIn("exporter_build_info", {Family(m).name for m in messages})


def family_prefixes(text):
    return {name.split("_", 1)[0] for name in support.family_names(text)}


class DefaultRegistryTest(support.ExporterTestCase):

    def test_switch_adds_run_time_and_process_families(self):
        for args, present in [((), False), (("--enable-default-prom-reg",), True),
                              (("--no-enable-default-prom-reg",), False)]:
            with self.subTest(args=args):
                self.fresh_workspace()
                exporter, port = self.start_serving(args)
                text = support.request(port, "/metrics").text
                prefixes = family_prefixes(text)
                self.assertEqual("process" in prefixes, present)
                self.assertEqual("runtime" in prefixes, present)
                self.assertIn("exporter", prefixes)
                self.assertEqual(exporter.stop(), 0)

    def test_process_families_describe_this_process(self):
        exporter, port = self.start_serving(["--enable-default-prom-reg"])
        text = support.request(port, "/metrics").text
        names = set(support.family_names(text))
        for name in ["process_cpu_seconds_total", "process_open_fds",
                     "process_resident_memory_bytes", "process_start_time_seconds"]:
            with self.subTest(name=name):
                self.assertIn(name, names)
        values = {name: value for (name, _), value in support.parse_text(text).samples.items()
                  if name.startswith("process_")}
        self.assertGreater(values["process_open_fds"], 0)
        self.assertGreater(values["process_resident_memory_bytes"], 0)
        self.assertLess(abs(values["process_start_time_seconds"] - time.time()), 600)
        self.assertEqual(exporter.stop(), 0)


if __name__ == "__main__":
    unittest.main()
