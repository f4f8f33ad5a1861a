"""unittest glue for the process-level tests: a temporary workspace per
test, and binaries that are always stopped by their pid. The helpers
themselves live in the shared test library (tests/pylib)."""

import os
import shutil
import tempfile
import time
import unittest

from shaperstat_test.exporter import (
    LOG_LINE, START_TIMEOUT, STARTUP_LINE, STOP_TIMEOUT, Exporter, Response, binary, config_text,
    free_port, log_messages, port_is_free, read_text, request, run_to_exit, startup_messages)
from shaperstat_test.exposition import (
    PROTOBUF_ACCEPT, TEXT_CONTENT_TYPE, family_names, parse_text, sample_keys)

# The library's helpers under the names the tests know them by.
__all__ = [
    "LOG_LINE", "START_TIMEOUT", "STARTUP_LINE", "STOP_TIMEOUT", "Exporter", "Response",
    "binary", "config_text", "free_port", "log_messages", "port_is_free", "read_text",
    "request", "run_to_exit", "startup_messages", "PROTOBUF_ACCEPT", "TEXT_CONTENT_TYPE",
    "family_names", "parse_text", "sample_keys", "Workspace", "start_class_server",
    "ExporterTestCase", "PROGRAM", "VERSION", "DEFAULT_PORT", "DEFAULT_LOG_PATH"]

PROGRAM = "shaperstat"
VERSION = "1.0.0"
DEFAULT_PORT = 9062
DEFAULT_LOG_PATH = "/var/log/shaperstat.log"


class Workspace:
    """A temporary directory for one test's configuration, log and output."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="shaperstat-it-")
        self.log_path = os.path.join(self.path, "logs", "shaperstat.log")

    def write(self, name, text):
        path = os.path.join(self.path, name)
        with open(path, "w", encoding="utf-8") as out:
            out.write(text)
        return path

    def read_log(self, path=None):
        with open(path or self.log_path, encoding="utf-8") as log:
            return log.read()

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


def start_class_server(cls, extra_args=(), **config):
    """One binary for all tests of a class, stopped by pid at the end."""
    cls.workspace = Workspace()
    cls.addClassCleanup(cls.workspace.remove)
    cls.exporter = Exporter.serve(cls.workspace.path, log_path=cls.workspace.log_path,
                                  extra_args=extra_args, **config)
    cls.addClassCleanup(cls.exporter.kill)
    cls.port = cls.exporter.port


class ExporterTestCase(unittest.TestCase):
    """Gives each test a workspace and starts binaries that are always
    stopped (by pid) and cleaned up, also when the test fails."""

    def setUp(self):
        self.fresh_workspace()

    def fresh_workspace(self):
        """A new workspace, for example for each case of a table."""
        self.workspace = Workspace()
        self.addCleanup(self.workspace.remove)
        return self.workspace

    def start(self, args, name="run"):
        exporter = Exporter(self.workspace.path, args, name)
        self.addCleanup(exporter.kill)
        return exporter

    def start_serving(self, extra_args=(), name="run", **config):
        """Starts the binary on a free port with a temporary config and log;
        returns (exporter, port) once it listens."""
        exporter = Exporter.serve(self.workspace.path, name, extra_args,
                                  log_path=self.workspace.log_path, **config)
        self.addCleanup(exporter.kill)
        return exporter, exporter.port

    def config_file(self, text, name="config.yaml"):
        return self.workspace.write(name, text)

    def wait_for_log(self, needle, timeout=5.0, path=None):
        deadline = time.monotonic() + timeout
        text = ""
        while time.monotonic() < deadline:
            if os.path.exists(path or self.workspace.log_path):
                text = self.workspace.read_log(path)
                if needle in text:
                    return text
            time.sleep(0.05)
        self.fail(f"{needle!r} not in the log after {timeout}s:\n{text}")
