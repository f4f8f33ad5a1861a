"""The routes of the running binary: metrics path, landing page, icon, tree
page, 404."""

import json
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
                    self.assertEqual(links, [("/metrics", "Metrics"), ("/tree", "Tree")])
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


TREE_POLICY = ("default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
               "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'")


class TreeRoutesTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        start_class_server(cls)

    def test_page_and_its_files_are_built_in_and_load_nothing_else(self):
        for path, content_type in [("/tree", "text/html; charset=utf-8"),
                                   ("/tree/tree.js", "text/javascript; charset=utf-8"),
                                   ("/tree/tree.css", "text/css; charset=utf-8")]:
            with self.subTest(path=path):
                answer = support.request(self.port, path)
                self.assertEqual(answer.status, 200)
                self.assertEqual(answer.header("Content-Type"), content_type)
                self.assertEqual(answer.header("Content-Security-Policy"), TREE_POLICY)
                self.assertEqual(answer.header("X-Content-Type-Options"), "nosniff")
                self.assertGreater(len(answer.body), 0)

    def test_api_answers_the_tree_as_json(self):
        answer = support.request(self.port, "/api/v1/tree")
        self.assertEqual(answer.status, 200)
        self.assertEqual(answer.header("Content-Type"), "application/json")
        self.assertEqual(answer.header("Cache-Control"), "no-store")
        tree = json.loads(answer.text)
        self.assertIsInstance(tree["time"], float)
        self.assertIn("default", [ns["name"] for ns in tree["namespaces"]])
        self.assertIn({"name": "qdisc", "ok": True}, tree["collectors"])


class TreePageSwitchedOffTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        start_class_server(cls, extra_args=["--no-collector.tree_page"], metricsPath="/tree")

    def test_its_paths_are_not_found_and_free_for_the_metrics(self):
        for path in ["/tree/tree.js", "/tree/tree.css", "/api/v1/tree"]:
            with self.subTest(path=path):
                self.assertEqual(support.request(self.port, path).status, 404)
        self.assertIn("exporter_build_info",
                      support.family_names(support.request(self.port, "/tree").text))
        page = support.request(self.port, "/").text
        self.assertEqual(re.findall(r'<a href="([^"]*)">([^<]*)</a>', page),
                         [("/tree", "Metrics")])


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
