"""The scrape rate limit of the running binary."""

import concurrent.futures
import time
import unittest

import support

REFILL_WAIT = 10.0
BURST = 6


class RateLimitTest(support.ExporterTestCase):

    def assert_refused(self, answer):
        self.assertEqual(answer.status, 429)
        self.assertEqual(answer.header("Content-Type"), "text/html")
        self.assertEqual(answer.body, b"rate limited")
        self.assertIsNone(answer.header("Content-Encoding"))

    def test_bucket_of_three_refuses_the_fourth_scrape(self):
        _, port = self.start_serving(
            ["--use_ratelimit", "--rate_limit_size", "3", "--rate_limit_interval", "1h"])
        # Landing page and icon never take a token.
        for path in ["/", "/favicon.ico"] * 3:
            self.assertEqual(support.request(port, path).status, 200)
        for method in ["GET", "POST", "GET"]:
            answer = support.request(port, "/metrics", method=method)
            self.assertEqual(answer.status, 200)
            self.assertIn("exporter_build_info", support.family_names(answer.text))
        for headers in [None, {"Accept-Encoding": "gzip"}, {"Accept": support.PROTOBUF_ACCEPT}]:
            with self.subTest(headers=headers):
                self.assert_refused(support.request(port, "/metrics", headers=headers))
        for path in ["/", "/favicon.ico"]:
            with self.subTest(path=path):
                self.assertEqual(support.request(port, path).status, 200)
        messages = [m for _, m in support.log_messages(self.workspace.read_log())]
        self.assertIn("ratelimit middleware init", messages)
        self.assertIn("ratelimit middleware init rateLimitInterval: 1h0m0s, rateLimitSize: 3",
                      messages)

    def test_refused_scrape_succeeds_after_a_refill(self):
        _, port = self.start_serving(
            ["--use_ratelimit", "--rate_limit_size", "1", "--rate_limit_interval", "1s"])
        # Empty the bucket with simultaneous scrapes, so that a refill
        # cannot land between them however slow a scrape is.
        with concurrent.futures.ThreadPoolExecutor(max_workers=BURST) as pool:
            answers = list(pool.map(lambda _: support.request(port, "/metrics"), range(BURST)))
        statuses = sorted(a.status for a in answers)
        self.assertEqual(set(statuses), {200, 429}, statuses)
        answer = next(a for a in answers if a.status == 429)
        self.assert_refused(answer)
        deadline = time.monotonic() + REFILL_WAIT
        while time.monotonic() < deadline:
            time.sleep(0.25)
            answer = support.request(port, "/metrics")
            if answer.status == 200:
                break
            self.assert_refused(answer)
        self.assertEqual(answer.status, 200)
        self.assertIn("exporter_build_info", support.family_names(answer.text))

    def test_without_the_switch_nothing_is_limited(self):
        for args in [["--rate_limit_size", "1"], ["--rate_limit_size", "1", "--no-use_ratelimit"]]:
            with self.subTest(args=args):
                self.fresh_workspace()
                exporter, port = self.start_serving(args)
                statuses = {support.request(port, "/metrics").status for _ in range(5)}
                self.assertEqual(statuses, {200})
                messages = [m for _, m in support.log_messages(self.workspace.read_log())]
                self.assertNotIn("ratelimit middleware init", messages)
                self.assertEqual(exporter.stop(), 0)


if __name__ == "__main__":
    unittest.main()
