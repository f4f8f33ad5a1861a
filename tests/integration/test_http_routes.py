"""The routes of the running binary: metrics path, landing page, icon, 404."""

import re
import unittest

import support
from support import start_class_server

NOT_FOUND_BODY = b"404 page not found\n"


class DefaultRoutesTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        start_class_server(cls)

    def get(self, path, method="GET", **kwargs):
        return support.request(self.port, path, method=method, **kwargs)

    def test_metrics_answers_post_like_get(self):
        got = self.get("/metrics")
        posted = self.get("/metrics", method="POST", body=b"ignored")
        for answer in (got, posted):
            self.assertEqual(answer.status, 200)
            self.assertEqual(answer.header("Content-Type"), support.TEXT_CONTENT_TYPE)
        self.assertIn("exporter_build_info", support.family_names(got.text))
        self.assertEqual(support.sample_keys(got.text), support.sample_keys(posted.text))

    def test_landing_page(self):
        for path in ["/", "/?x=1"]:
            for method in ["GET", "POST"]:
                with self.subTest(path=path, method=method):
                    answer = self.get(path, method=method)
                    self.assertEqual(answer.status, 200)
                    self.assertEqual(answer.header("Content-Type"), "text/html; charset=UTF-8")
                    page = answer.text
                    self.assertTrue(page.lstrip().lower().startswith("<!doctype html>"))
                    self.assertRegex(page, r"<title>\s*shaperstat\s*</title>")
                    self.assertRegex(page, r"<h1>\s*shaperstat\s*</h1>")
                    links = re.findall(r'<li>\s*<a href="([^"]*)">([^<]*)</a>\s*</li>', page)
                    self.assertEqual(links, [("/metrics", "Metrics")])
                    self.assertRegex(page, r'<p class="version">\s*Version: 1\.0\.0\s*</p>')
                    self.assertIn('type="image/x-icon"', page)

    def test_favicon(self):
        for method in ["GET", "POST"]:
            with self.subTest(method=method):
                answer = self.get("/favicon.ico", method=method)
                self.assertEqual(answer.status, 200)
                self.assertEqual(answer.header("Content-Type"), "image/x-icon")
                self.assertEqual(len(answer.body), 4286)
                # Icon header: reserved 0, type 1, one image.
                self.assertEqual(answer.body[:6], b"\x00\x00\x01\x00\x01\x00")

    def test_head_answers_headers_without_body(self):
        for path in ["/", "/favicon.ico"]:
            with self.subTest(path=path):
                got = self.get(path)
                head = self.get(path, method="HEAD")
                self.assertEqual(head.status, 200)
                self.assertEqual(head.body, b"")
                self.assertEqual(head.header("Content-Type"), got.header("Content-Type"))
                self.assertEqual(head.header("Content-Length"), str(len(got.body)))

    def test_other_paths_are_not_found(self):
        for path in ["/metrics/", "/index.html", "/other", "/metrics/x", "/favicon.ico/",
                     "/METRICS"]:
            for method in ["GET", "POST"]:
                with self.subTest(path=path, method=method):
                    answer = self.get(path, method=method)
                    self.assertEqual(answer.status, 404)
                    self.assertEqual(answer.body, NOT_FOUND_BODY)
                    self.assertEqual(answer.header("Content-Type"),
                                     "text/plain; charset=utf-8")
                    self.assertEqual(answer.header("X-Content-Type-Options"), "nosniff")


class ConfiguredMetricsPathTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        start_class_server(cls, metricsPath="/custom/stats")

    def test_exposition_moves_to_the_configured_path(self):
        answer = support.request(self.port, "/custom/stats")
        self.assertEqual(answer.status, 200)
        self.assertIn("exporter_build_info", support.family_names(answer.text))
        for path in ["/metrics", "/custom/stats/", "/custom"]:
            with self.subTest(path=path):
                missing = support.request(self.port, path)
                self.assertEqual(missing.status, 404)
                self.assertEqual(missing.body, NOT_FOUND_BODY)

    def test_landing_page_links_the_configured_path(self):
        page = support.request(self.port, "/").text
        self.assertEqual(re.findall(r'<a href="([^"]*)">Metrics</a>', page), ["/custom/stats"])


if __name__ == "__main__":
    unittest.main()
