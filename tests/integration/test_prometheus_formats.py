"""A real Prometheus scrapes the exporter in every exposition form, and
stores every series of it.

Prometheus scrapes through a small proxy. For each form the proxy asks the
exporter with that form's Accept header and passes the answer on as it is,
Content-Type included, so Prometheus reads the body with the parser of that
form; one job passes Prometheus's own Accept header on, to see the form the
server gets by default. The proxy keeps the first answer of each form and
gives it on every later scrape: the host's qdiscs may come and go meanwhile,
and the series stored must be compared with one known body."""

import http.server
import threading
import time
import unittest

import support
from shaperstat_test.exposition import parse_protobuf
from shaperstat_test.prometheus import Prometheus
from support import start_class_server

OPENMETRICS_1 = "application/openmetrics-text; version=1.0.0; charset=utf-8"

# Job name: (Accept sent to the exporter, Content-Type it must answer with).
FORMS = {
    "text_0_0_4": ("text/plain;version=0.0.4", support.TEXT_CONTENT_TYPE),
    "text_1_0_0": ("text/plain;version=1.0.0;escaping=allow-utf-8",
                   "text/plain; version=1.0.0; charset=utf-8; escaping=allow-utf-8"),
    "text_1_0_0_dots": ("text/plain;version=1.0.0;escaping=dots",
                        "text/plain; version=1.0.0; charset=utf-8; escaping=dots"),
    "openmetrics_1_0_0": ("application/openmetrics-text;version=1.0.0", OPENMETRICS_1),
    "openmetrics_0_0_1": ("application/openmetrics-text;version=0.0.1",
                          "application/openmetrics-text; version=0.0.1; charset=utf-8"),
    "protobuf": (support.PROTOBUF_ACCEPT, support.PROTOBUF_ACCEPT),
}
# Debian 12's Prometheus (2.42) asks for OpenMetrics 1.0.0 first.
SERVER_DEFAULT = "server_default"
# The series Prometheus adds to every target of its own.
SCRAPE_SERIES = ("up|scrape_duration_seconds|scrape_samples_scraped|"
                 "scrape_samples_post_metric_relabeling|scrape_series_added")
SCRAPE_TIMEOUT = 240.0


class FormProxy:
    """Serves /<job> from the exporter's /metrics in that job's form."""

    def __init__(self, exporter_port):
        self.exporter_port = exporter_port
        self.answers = {}  # job: the exporter's first answer
        self.accepts = {}  # job: the Accept header Prometheus sent
        self.lock = threading.Lock()
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                job = self.path.strip("/")
                answer = proxy.answer(job, self.headers.get("Accept", ""))
                self.send_response(answer.status)
                self.send_header("Content-Type", answer.header("Content-Type"))
                self.send_header("Content-Length", str(len(answer.body)))
                self.end_headers()
                self.wfile.write(answer.body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def answer(self, job, prometheus_accept):
        with self.lock:
            self.accepts.setdefault(job, prometheus_accept)
            if job not in self.answers:
                accept = FORMS[job][0] if job in FORMS else prometheus_accept
                self.answers[job] = support.request(self.exporter_port, "/metrics",
                                                    headers={"Accept": accept})
            return self.answers[job]

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


def config_text(proxy_port):
    jobs = "".join(
        f"  - job_name: {job}\n"
        f"    metrics_path: /{job}\n"
        f"    static_configs:\n"
        f"      - targets: ['127.0.0.1:{proxy_port}']\n"
        for job in [*FORMS, SERVER_DEFAULT])
    # Generous for a loaded machine: a first scrape creates every series.
    return ("global:\n  scrape_interval: 10s\n  scrape_timeout: 10s\n"
            f"scrape_configs:\n{jobs}")


def sample_count(answer):
    """The series in an answer of the exporter, by its own reading."""
    if answer.header("Content-Type") == support.PROTOBUF_ACCEPT:
        return len(parse_protobuf(answer.body).series())
    lines = answer.text.splitlines()
    return sum(1 for line in lines if line and not line.startswith("#"))


class PrometheusFormsTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        start_class_server(cls)
        cls.proxy = FormProxy(cls.port)
        cls.addClassCleanup(cls.proxy.stop)
        cls.prometheus = Prometheus(cls.workspace.path, config_text(cls.proxy.port))
        cls.addClassCleanup(cls.prometheus.kill)
        cls.prometheus.wait_ready()
        cls.targets = cls.wait_for_scrapes()

    @classmethod
    def wait_for_scrapes(cls):
        """The targets once every job's last scrape succeeded, or as they are
        at the time-out."""
        deadline = time.monotonic() + SCRAPE_TIMEOUT
        jobs = {*FORMS, SERVER_DEFAULT}
        while True:
            up = {labels["job"] for labels, _ in cls.prometheus.query("up == 1")}
            if up >= jobs or time.monotonic() > deadline:
                return cls.prometheus.targets()
            time.sleep(1)

    def test_each_form_answers_with_its_content_type(self):
        for job, (accept, content_type) in FORMS.items():
            with self.subTest(job=job, accept=accept):
                answer = self.proxy.answers[job]
                self.assertEqual(answer.status, 200)
                self.assertEqual(answer.header("Content-Type"), content_type)

    def test_the_server_gets_openmetrics_by_default(self):
        accept = self.proxy.accepts[SERVER_DEFAULT]
        self.assertIn("application/openmetrics-text", accept)
        self.assertEqual(self.proxy.answers[SERVER_DEFAULT].header("Content-Type"),
                         OPENMETRICS_1, accept)

    def test_openmetrics_ends_with_eof(self):
        for job in ("openmetrics_1_0_0", "openmetrics_0_0_1", SERVER_DEFAULT):
            with self.subTest(job=job):
                self.assertTrue(self.proxy.answers[job].text.endswith("\n# EOF\n"))

    def test_every_form_is_scraped_and_every_series_stored(self):
        for job in [*FORMS, SERVER_DEFAULT]:
            with self.subTest(job=job):
                target = self.targets.get(job)
                self.assertIsNotNone(target, f"no target for {job}")
                self.assertEqual(target["health"], "up", target.get("lastError"))
                expected = sample_count(self.proxy.answers[job])
                self.assertGreater(expected, 1)
                scraped = self.prometheus.query(f'scrape_samples_scraped{{job="{job}"}}')
                self.assertEqual([value for _, value in scraped], [expected])
                stored = self.prometheus.query(
                    f'count({{job="{job}",__name__!~"{SCRAPE_SERIES}"}})')
                self.assertEqual([value for _, value in stored], [expected])

    def test_dots_escaping_doubles_underscores_in_stored_names(self):
        names = {labels["__name__"] for labels, _ in self.prometheus.query(
            '{job="text_1_0_0_dots",__name__=~"exporter.*"}')}
        self.assertIn("exporter__build__info", names)
        plain = {labels["__name__"] for labels, _ in self.prometheus.query(
            '{job="text_1_0_0",__name__=~"exporter.*"}')}
        self.assertIn("exporter_build_info", plain)


if __name__ == "__main__":
    unittest.main()
