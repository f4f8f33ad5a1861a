"""Start, serve and stop of the real binary: signals, exit status, the
listening and shutdown texts, and the failures that end the process."""

import os
import signal
import socket
import subprocess
import time
import unittest

import support

STOP_MESSAGES = ["Stopping Server", "Shutting down server...", "Server gracefully stopped",
                 "Exit exporter server completed"]


def listening_line(port):
    return f"Listening and serving shaperstat on [http://127.0.0.1:{port}]\n"


class SignalStopTest(support.ExporterTestCase):

    def assert_in_order(self, messages, expected):
        positions = []
        for text in expected:
            self.assertIn(text, messages)
            positions.append(messages.index(text))
        self.assertEqual(positions, sorted(positions), f"out of order: {messages}")

    def test_signal_ends_serving_with_status_zero(self):
        for signum, name in [(signal.SIGTERM, "terminated"), (signal.SIGINT, "interrupt")]:
            with self.subTest(signal=name):
                self.fresh_workspace()
                exporter, port = self.start_serving(name=name)
                answer = support.request(port, "/metrics")
                self.assertEqual(answer.status, 200)
                self.assertRegex(answer.text,
                                 r'(?m)^exporter_build_info\{[^}]*version="1\.0\.0"[^}]*\} 1$')

                self.assertEqual(exporter.stop(signum), 0)
                self.assertEqual(exporter.stdout(),
                                 listening_line(port) + "Shutting down server...")
                messages = [m for _, m in support.log_messages(self.workspace.read_log())]
                self.assert_in_order(messages,
                                     [f"service received signal: {name}", *STOP_MESSAGES])
                self.assertEqual(messages[-1], "Exit exporter server completed")
                with self.assertRaises(OSError):
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()

    def test_second_signal_during_stop_does_not_fault(self):
        for first, second in [(signal.SIGTERM, signal.SIGTERM), (signal.SIGTERM, signal.SIGINT),
                              (signal.SIGINT, signal.SIGTERM)]:
            with self.subTest(first=first.name, second=second.name):
                exporter, _ = self.start_serving(name=f"{first.name}-{second.name}")
                exporter.send(first)
                exporter.send(second)
                status = exporter.wait()
                # Ignored, or ending the process at once: both are fine, a
                # fault is not.
                self.assertIn(status, (0, -second), exporter.stderr())

    def test_hangup_is_logged_and_ignored(self):
        exporter, port = self.start_serving()
        exporter.send(signal.SIGHUP)
        self.wait_for_log("service received signal: hangup")
        self.assertEqual(support.request(port, "/metrics").status, 200)
        self.assertEqual(exporter.stop(), 0)
        logged = support.log_messages(self.workspace.read_log())
        self.assertIn(("WARNING", "service received signal: hangup; ignored, the configuration "
                                  "is not reloaded"), logged)
        self.assertIn(("INFO", "service received signal: terminated"), logged)

    def test_closed_standard_output_does_not_end_the_stop(self):
        port = support.free_port()
        path = self.config_file(support.config_text(port, self.workspace.log_path))
        reader, writer = os.pipe()
        process = subprocess.Popen([support.binary(), "--config", path], stdin=subprocess.DEVNULL,
                                   stdout=writer, stderr=subprocess.DEVNULL)
        os.close(writer)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        try:
            deadline = time.monotonic() + support.START_TIMEOUT
            while process.poll() is None and time.monotonic() < deadline:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
                    break
                except OSError:
                    time.sleep(0.05)
            self.assertIsNone(process.poll(), "ended before listening")
        finally:
            # The reader goes away: "Shutting down server..." meets a broken pipe.
            os.close(reader)
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(timeout=support.STOP_TIMEOUT), 0)
        self.assertIn("Exit exporter server completed", self.workspace.read_log())


class ListenFailureTest(support.ExporterTestCase):

    def test_port_in_use_ends_with_status_one(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            path = self.config_file(support.config_text(port, self.workspace.log_path))
            exporter = self.start(["--config", path])
            status = exporter.wait()

        self.assertEqual(status, 1)
        self.assertEqual(exporter.stdout(), listening_line(port) + "Shutting down server...")
        last_line = exporter.stderr().rstrip("\n").splitlines()[-1]
        self.assertIn("address already in use", last_line.lower())
        self.assertIn(f"127.0.0.1:{port}", last_line)

        log = self.workspace.read_log()
        messages = [m for _, m in support.log_messages(log)]
        self.assertIn(f"ListenAndServe Error: {last_line}", messages)
        self.assertIn(f"Run error: {last_line}", messages)
        self.assertEqual(messages[-1], "Exit exporter server completed")
        # The listen error's message ends with a line end of its own, so an
        # empty line follows it.
        self.assertIn(f"ListenAndServe Error: {last_line}\n\n", log)


class SetUpFailureTest(support.ExporterTestCase):

    def run_config(self, extra_args=(), **config):
        path = self.config_file(support.config_text(support.free_port(),
                                                    self.workspace.log_path, **config))
        return support.run_to_exit(["--config", path, *extra_args])

    def test_invalid_log_limits_are_reported_once(self):
        cases = [
            ({"log_max_size": "10XB"}, "Parsing log size failed: unhandled size name: xb"),
            # Zero limits would rotate before every line and keep only the last few.
            ({"log_max_size": "0"},
             'Parsing log size failed: max_size must be at least 1 byte, not "0"'),
            ({"log_max_size": "0MB"},
             'Parsing log size failed: max_size must be at least 1 byte, not "0MB"'),
            ({"log_max_age": "0"}, "invalid max_age 0s: it must be greater than zero"),
            ({"log_max_age": "-1h"}, "invalid max_age -1h0m0s: it must be greater than zero"),
        ]
        for config, text in cases:
            with self.subTest(config=config):
                self.fresh_workspace()
                status, out, err = self.run_config(**config)
                self.assertEqual(status, 1)
                self.assertEqual(out, "")
                lines = err.rstrip("\n").splitlines()
                # Logged once, then printed once as the final error.
                self.assertEqual(lines[-2:], [f"[error] SetUp error: {text}", text])
                self.assertEqual(sum(text in line for line in lines), 2, err)
                self.assertFalse(os.path.exists(self.workspace.log_path))

    def test_rate_limit_bucket_cannot_be_built(self):
        cases = [
            (["--rate_limit_size", "0"], "limit must be greater than zero"),
            (["--rate_limit_size", "-2"], "limit must be greater than zero"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                self.fresh_workspace()
                status, _, err = self.run_config(["--use_ratelimit", *args])
                self.assertEqual(status, 1)
                self.assertEqual(err.rstrip("\n").splitlines()[-1], text)
                messages = [m for _, m in support.log_messages(self.workspace.read_log())]
                self.assertIn(f"ratelimit middleware init error: {text}", messages)
                self.assertEqual(messages[-1], f"SetUp error: {text}")
                self.assertEqual(messages.count(f"SetUp error: {text}"), 1, messages)

    def test_rate_limit_values_without_the_switch_are_not_used(self):
        port = support.free_port()
        path = self.config_file(support.config_text(port, self.workspace.log_path))
        exporter = self.start(["--config", path, "--rate_limit_size", "0"])
        exporter.wait_listening(port)
        self.assertEqual(support.request(port, "/metrics").status, 200)
        self.assertEqual(exporter.stop(), 0)

    def test_metrics_path_that_cannot_be_routed(self):
        for metrics_path in ['"/"', '"/favicon.ico"', '""']:
            with self.subTest(metricsPath=metrics_path):
                status, out, err = self.run_config(metricsPath=metrics_path)
                self.assertEqual(status, 1, err)
                last_line = err.rstrip("\n").splitlines()[-1]
                self.assertIn("metrics", last_line.lower())
                self.assertNotIn("Listening and serving", out)


if __name__ == "__main__":
    unittest.main()
