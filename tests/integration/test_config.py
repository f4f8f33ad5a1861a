"""Command line, configuration file and log file of the running binary."""

import os
import re
import socket
import unittest

import support

OPTION_FORMS = ["--help", "-h", "--scrape_uri", "-s", "--insecure", "--config", "-c",
                "--rate_limit_interval", "--rate_limit_size", "--use_ratelimit",
                "--enable-default-prom-reg"]
HELP_TEXTS = ["Scrape URI", "Ignore server certificate if using https, Default: false.",
              "Configuration file", "rate limit interval", "rate limit size", "use rate limit",
              "enable default prom reg"]
INSECURE_WARNING = "Insecure mode enabled, this is not recommended for production use."
OVERRIDE_LINE = "Using command-line parameters to override configuration parameters"
ERROR_LINE = re.compile(r"^shaperstat: error: (?P<problem>.+), try --help$")


class CommandLineTest(support.ExporterTestCase):

    def test_invalid_command_line(self):
        cases = [
            (["--bogus"], "unknown long flag '--bogus'"),
            (["--bogus=1"], "unknown long flag '--bogus'"),
            (["-x"], "unknown short flag '-x'"),
            (["--config"], "expected argument for flag '--config'"),
            (["--rate_limit_interval", "5"], None),
            (["--rate_limit_interval", "fast"], None),
            (["--rate_limit_size", "many"], None),
            # Shorter refill intervals would make the refill thread spin.
            (["--rate_limit_interval", "1ns"],
             'invalid rate_limit_interval "1ns": it must be at least 1ms'),
            (["--rate_limit_interval=0"],
             'invalid rate_limit_interval "0": it must be at least 1ms'),
            (["--rate_limit_interval", "-1s"],
             'invalid rate_limit_interval "-1s": it must be at least 1ms'),
        ]
        config = self.config_file(support.config_text(support.free_port(),
                                                      self.workspace.log_path))
        for args, problem in cases:
            with self.subTest(args=args):
                status, out, err = support.run_to_exit(["-c", config, *args])
                self.assertEqual(status, 1)
                self.assertEqual(out, "")
                errors = [m for m in map(ERROR_LINE.match, err.splitlines()) if m]
                self.assertEqual(len(errors), 1, err)
                self.assertEqual(err.rstrip("\n").splitlines()[-1], errors[0].group(0))
                if problem:
                    self.assertEqual(errors[0].group("problem"), problem)
                # Nothing past the command line ran.
                self.assertFalse(os.path.exists(self.workspace.log_path))

    def test_help_prints_version_then_usage(self):
        for flag in ["--help", "-h"]:
            with self.subTest(flag=flag):
                status, out, err = support.run_to_exit([flag])
                self.assertEqual(status, 0)
                text = out + err
                self.assertNotIn("Listening and serving", text)
                version_at = text.find("shaperstat version: 1.0.0")
                usage_at = text.find("shaperstat [")
                self.assertGreaterEqual(version_at, 0, text)
                self.assertGreater(usage_at, version_at, text)
                usage = text[usage_at:]
                for form in OPTION_FORMS:
                    self.assertRegex(usage, rf"(?<![\w-]){re.escape(form)}(?![\w-])")
                for help_text in HELP_TEXTS:
                    self.assertIn(help_text, usage)

    def test_version_prints_the_build_and_ends_with_status_zero(self):
        for args in [["--version"], ["--insecure", "--version"]]:
            with self.subTest(args=args):
                status, out, err = support.run_to_exit(args)
                self.assertEqual(status, 0, err)
                self.assertNotIn("Listening and serving", out + err)
                self.assertRegex(err, r"(?m)^shaperstat, version 1\.0\.0 \(branch: [^,]+, "
                                      r"revision: [^)]+\)\n  compiler: (gcc|clang) \S+")

    def test_config_option_forms(self):
        for form in [["--config", "{}"], ["--config={}"], ["-c", "{}"]]:
            with self.subTest(form=form):
                self.fresh_workspace()
                port = support.free_port()
                path = self.config_file(support.config_text(port, self.workspace.log_path))
                exporter = self.start([part.format(path) for part in form])
                exporter.wait_listening(port)
                self.assertEqual(support.request(port, "/metrics").status, 200)
                self.assertEqual(exporter.stop(), 0)
                self.assertIn("Loaded config file from: " + path, exporter.stderr())

    def test_fractional_rate_limit_size_is_cut(self):
        _, port = self.start_serving(["--use_ratelimit", "--rate_limit_interval", "1h",
                                      "--rate_limit_size", "2.5"])
        statuses = [support.request(port, "/metrics").status for _ in range(3)]
        self.assertEqual(statuses, [200, 200, 429])

    def test_scrape_uri_check(self):
        cases = [
            ("ftp://x", ["Invalid scrape uri: unsupported scheme: ftp",
                         "Use default scrape uri: "], False),
            ("/just/a/path", ["Invalid scrape uri: unsupported scheme: ",
                              "Use default scrape uri: "], False),
            ("http://127.0.0.1:8080/status", [], True),
        ]
        for uri, warnings, overrides in cases:
            with self.subTest(uri=uri):
                self.fresh_workspace()
                exporter, _ = self.start_serving(["--scrape_uri", uri])
                self.assertEqual(exporter.stop(), 0)
                startup = support.startup_messages(exporter.stderr())
                logged_warnings = [m for level, m in startup if level == "warning"]
                self.assertEqual(logged_warnings, warnings)
                messages = [m for _, m in support.log_messages(self.workspace.read_log())]
                self.assertEqual(OVERRIDE_LINE in messages, overrides)

    def test_insecure_warns_once_on_stderr(self):
        exporter, _ = self.start_serving(["--insecure"])
        self.assertEqual(exporter.stop(), 0)
        startup = support.startup_messages(exporter.stderr())
        self.assertEqual(startup.count(("warning", INSECURE_WARNING)), 1)
        self.assertNotIn(INSECURE_WARNING, self.workspace.read_log())


class ConfigFileTest(support.ExporterTestCase):

    def test_port_and_log_path_only_keep_other_defaults(self):
        exporter, port = self.start_serving()
        self.assertEqual(support.request(port, "/metrics").status, 200)
        self.assertEqual(exporter.stop(), 0)
        self.assertTrue(exporter.stdout().startswith(
            f"Listening and serving shaperstat on [http://127.0.0.1:{port}]\n"))
        levels = {level for level, _ in support.log_messages(self.workspace.read_log())}
        self.assertIn("DEBUG", levels)  # the default level
        self.assertEqual(os.listdir(os.path.dirname(self.workspace.log_path)),
                         ["shaperstat.log"])

    def test_empty_address_listens_on_every_local_address(self):
        exporter, port = self.start_serving(address='""')
        self.assertEqual(support.request(port, "/metrics").status, 200)
        self.assertEqual(exporter.stop(), 0)
        self.assertTrue(exporter.stdout().startswith(
            f"Listening and serving shaperstat on [http://:{port}]\n"))

    def test_port_zero_logs_the_port_the_kernel_chose(self):
        config = self.config_file(support.config_text(0, self.workspace.log_path))
        exporter = self.start(["--config", config])
        text = self.wait_for_log("(port 0 was asked for)")
        port = int(re.search(r"Listening on \S+:(\d+) \(port 0 was asked for\)", text).group(1))
        self.assertNotEqual(port, 0)
        self.assertEqual(support.request(port, "/metrics").status, 200)
        self.assertEqual(exporter.stop(), 0)

    def test_config_state_gauge(self):
        # "insecure: maybe" is rejected by the exporter-specific reading only:
        # the server still listens where the file says.
        for extra, in_force in [({}, "1"), ({"insecure": "maybe"}, "0")]:
            with self.subTest(config=extra or "valid"):
                self.fresh_workspace()
                exporter, port = self.start_serving(**extra)
                answer = support.request(port, "/metrics")
                self.assertEqual(answer.status, 200)
                self.assertIn("# HELP shaperstat_config_last_reload_successful ", answer.text)
                self.assertIn("# TYPE shaperstat_config_last_reload_successful gauge\n",
                              answer.text)
                self.assertRegex(answer.text, rf"(?m)^shaperstat_config_last_reload_successful "
                                              rf"{in_force}$")
                self.assertEqual(exporter.stop(), 0)
                unpack_failed = any(m.startswith("Failed to unpack config: ")
                                    for _, m in support.log_messages(self.workspace.read_log()))
                self.assertEqual(unpack_failed, in_force == "0")

    def test_max_age_forms_are_accepted(self):
        for max_age in ["24h", "86400", "1h30m"]:
            with self.subTest(max_age=max_age):
                self.fresh_workspace()
                exporter, _ = self.start_serving(log_max_age=max_age)
                self.assertEqual(exporter.stop(), 0)
                self.assertIn("CommonConfig file loaded", exporter.stderr())
                self.assertIn("Exit exporter server completed", self.workspace.read_log())

    def test_log_level_words(self):
        cases = [
            ("debug", {"DEBUG", "INFO"}, set()),
            ("Debug", {"DEBUG", "INFO"}, set()),
            ("info", {"INFO"}, {"DEBUG"}),
            ("warn", set(), {"DEBUG", "INFO"}),
            ("warning", {"WARNING"}, {"DEBUG", "INFO"}),
        ]
        for word, present, absent in cases:
            with self.subTest(level=word):
                self.fresh_workspace()
                exporter, port = self.start_serving(log_level=word)
                support.request(port, "/metrics")
                self.assertEqual(exporter.stop(), 0)
                # Nothing at or above the level may mean no log file at all.
                log = (self.workspace.read_log()
                       if os.path.exists(self.workspace.log_path) else "")
                entries = support.log_messages(log)
                levels = {level for level, _ in entries}
                self.assertLessEqual(present, levels)
                self.assertFalse(absent & levels, entries)
                unknown = ("WARNING", f"unknown log level: {word.lower()}, use default level: warn")
                self.assertEqual(unknown in entries, word == "warning")

    def test_warn_level_keeps_error_lines(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            path = self.config_file(support.config_text(port, self.workspace.log_path,
                                                        log_level="warn"))
            exporter = self.start(["--config", path])
            self.assertEqual(exporter.wait(), 1)
        entries = support.log_messages(self.workspace.read_log())
        self.assertEqual({level for level, _ in entries}, {"ERROR"})
        self.assertTrue(any(m.startswith("ListenAndServe Error: ") for _, m in entries))
        self.assertTrue(any(m.startswith("Run error: ") for _, m in entries))

    def test_log_line_form(self):
        exporter, port = self.start_serving()
        support.request(port, "/metrics")
        self.assertEqual(exporter.stop(), 0)
        lines = self.workspace.read_log().split("\n")
        self.assertEqual(lines[-1], "")  # the file ends with a line end
        for line in lines[:-1]:
            if line == "":  # follows a message that ended with a line end
                continue
            match = support.LOG_LINE.match(line)
            self.assertIsNotNone(match, line)
            fraction = match.group("time").split(".")[1:]
            if fraction:
                self.assertFalse(re.match(r"\d*0(Z|[+-])", fraction[0]),
                                 f"trailing zero in {match.group('time')}")
            self.assertRegex(match.group("file"), r"\.(cpp|hpp|h|cc)$")
            self.assertGreater(int(match.group("line")), 0)
        messages = [m for _, m in support.log_messages("\n".join(lines))]
        self.assertIn(f"Server is running on 127.0.0.1:{port}", messages)
        self.assertIn("shaperstat sucessfully setup. SetUp running.", messages)
        self.assertIn("Runing  shaperstat", messages)

    def test_small_size_limit_rotates_into_four_numbered_files(self):
        exporter, port = self.start_serving(log_max_size="200B", log_level="debug")
        for _ in range(8):
            self.assertEqual(support.request(port, "/metrics").status, 200)
        self.assertEqual(exporter.stop(), 0)
        base = self.workspace.log_path
        directory = os.path.dirname(base)
        expected = ["shaperstat.log"] + [f"shaperstat.log.{n}" for n in range(1, 5)]
        self.assertEqual(sorted(os.listdir(directory)), expected)
        for number in range(1, 5):
            with self.subTest(file=number):
                with open(f"{base}.{number}", encoding="utf-8") as rotated:
                    text = rotated.read()
                # The line that carried the file past the limit is its last.
                self.assertGreater(len(text.encode()), 200)
                body = text.rstrip("\n")
                before_last = body[:body.rfind("\n") + 1] if "\n" in body else ""
                self.assertLessEqual(len(before_last.encode()), 200)
                self.assertTrue(support.log_messages(text))
        # The newest period is in number 1: the live file's lines come after it.
        self.assertIn("Exit exporter server completed", self.workspace.read_log())


class BuiltInDefaultsTest(support.ExporterTestCase):
    """Runs that fall back to the built-in defaults: port 9062 and the
    default log file. Skipped when either is not available here."""

    def setUp(self):
        super().setUp()
        if not support.port_is_free(support.DEFAULT_PORT):
            self.skipTest(f"port {support.DEFAULT_PORT} is in use by something else")
        log_dir = os.path.dirname(support.DEFAULT_LOG_PATH)
        if not os.access(log_dir, os.W_OK):
            self.skipTest(f"{log_dir} is not writable")
        self.log_start = self.default_log_size()

    @staticmethod
    def default_log_size():
        if os.path.exists(support.DEFAULT_LOG_PATH):
            return os.path.getsize(support.DEFAULT_LOG_PATH)
        return 0

    def run_with_defaults(self, config_path):
        exporter = self.start(["--config", config_path])
        exporter.wait_listening(support.DEFAULT_PORT)
        answer = support.request(support.DEFAULT_PORT, "/metrics")
        self.assertEqual(answer.status, 200)
        gauge = re.search(r"(?m)^shaperstat_config_last_reload_successful (\S+)$", answer.text)
        self.last_answer_gauge = gauge.group(1) if gauge else None
        self.assertEqual(exporter.stop(), 0)
        self.assertTrue(exporter.stdout().startswith(
            "Listening and serving shaperstat on [http://127.0.0.1:9062]\n"))
        return support.startup_messages(exporter.stderr()), self.default_log_messages()

    def default_log_messages(self):
        with open(support.DEFAULT_LOG_PATH, encoding="utf-8", errors="replace") as log:
            size = os.path.getsize(support.DEFAULT_LOG_PATH)
            log.seek(self.log_start if size >= self.log_start else 0)
            return support.log_messages(log.read())

    def test_missing_config_file(self):
        path = os.path.join(self.workspace.path, "missing.yaml")
        startup, logged = self.run_with_defaults(path)
        self.assertTrue(any(level == "error" and m.startswith("Failed to read config file: ")
                            for level, m in startup), startup)
        self.assertIn(("info", "Use default config"), startup)
        self.assertIn(("ERROR", f"{path} file not found"), logged)
        self.assertIn(("DEBUG", "Use default config"), logged)
        # Nothing on disk is left unapplied.
        self.assertEqual(self.last_answer_gauge, "1")

    def test_undecodable_file_keeps_every_default(self):
        other_log = os.path.join(self.workspace.path, "never.log")
        cases = [
            # A wrongly typed common value: the exporter-specific reading
            # does not know `port` and goes on.
            ("wrong type", f"address: 127.0.0.2\nport: abc\nlog:\n  log_path: {other_log}\n",
             False),
            ("not YAML", f"address: 127.0.0.2\nlog:\n  log_path: {other_log}\nport: [1\n", True),
        ]
        for name, text, unpack_fails in cases:
            with self.subTest(case=name):
                self.log_start = self.default_log_size()
                path = self.config_file(text, name="bad.yaml")
                startup, logged = self.run_with_defaults(path)
                self.assertTrue(any(level == "error" and m.startswith(
                    "Failed to parse config file: ") for level, m in startup), startup)
                self.assertIn(("info", "Use default config"), startup)
                self.assertFalse(os.path.exists(other_log))
                self.assertEqual(self.last_answer_gauge, "0")
                self.assertEqual(
                    any(m.startswith("Failed to unpack config: ") for _, m in logged),
                    unpack_fails, logged)

    def test_config_that_is_not_a_regular_file(self):
        fifo = os.path.join(self.workspace.path, "fifo.yaml")
        os.mkfifo(fifo)
        for path in ["/dev/zero", fifo]:
            with self.subTest(path=path):
                self.log_start = self.default_log_size()
                startup, logged = self.run_with_defaults(path)
                reason = f"open {path}: not a regular file"
                self.assertIn(("error", f"Failed to read config file: {reason}"), startup)
                self.assertIn(("info", "Use default config"), startup)
                self.assertIn(("ERROR", f"Failed to unpack config: {reason}"), logged)
                self.assertEqual(self.last_answer_gauge, "0")

    def test_empty_config_file(self):
        for text in ["", "# only a comment\n"]:
            with self.subTest(text=text):
                self.log_start = self.default_log_size()
                path = self.config_file(text, name="empty.yaml")
                startup, logged = self.run_with_defaults(path)
                self.assertIn(("info", f"Loaded config file from: {path}"), startup)
                self.assertIn(("info", "CommonConfig file loaded"), startup)
                unpack_errors = [(level, m) for level, m in logged
                                 if m.startswith("Failed to unpack config: ")]
                self.assertEqual(len(unpack_errors), 1, logged)
                self.assertEqual(unpack_errors[0][0], "ERROR")
                after = logged[logged.index(unpack_errors[0]) + 1]
                self.assertEqual(after, ("INFO", "Use default config"))


if __name__ == "__main__":
    unittest.main()
