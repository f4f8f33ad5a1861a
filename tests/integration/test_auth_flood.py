"""Wrong passwords against the running binary: a flood of them from many
connections must not slow down a scraper whose password was verified before,
and the address they come from runs out of checks."""

import base64
import http.client
import socket
import statistics
import threading
import time

import support
from test_secure_serving import bcrypt_hash

USER, PASSWORD = "prometheus", "right horse battery"
# bcrypt at the cost htpasswd -B uses by default: each check takes tens of ms.
COST = 10
FLOODERS = 30
FLOOD_SECONDS = 6.0
SCRAPES = 15
MEDIAN_LIMIT = 0.5


def authorization(user, password):
    token = base64.b64encode(f"{user}:{password}".encode()).decode()
    return f"Basic {token}"


def status_of(sock):
    """The status of the next answer, or None when the connection ended."""
    data = b""
    while b"\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            return None
        data += chunk
    return int(data.split(b" ", 2)[1])


class AuthFloodTest(support.ExporterTestCase):

    def flood(self, port, number, deadline, statuses, lock):
        """Pipelined wrong passwords, connection after connection, until the deadline."""
        request = (f"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   f"Authorization: {authorization(USER, f'guess {number}')}\r\n\r\n").encode()
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
                    sock.sendall(request * 4)
                    for _ in range(4):
                        status = status_of(sock)
                        if status is None:
                            break
                        with lock:
                            statuses[status] = statuses.get(status, 0) + 1
            except OSError:
                time.sleep(0.01)

    def test_wrong_passwords_leave_a_remembered_scraper_its_pace(self):
        config = self.workspace.write(
            "web.yml", f"basic_auth_users:\n  {USER}: '{bcrypt_hash(PASSWORD, COST)}'\n")
        _, port = self.start_serving(("--web.config.file", config))
        headers = {"Authorization": authorization(USER, PASSWORD)}
        scraper = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        self.addCleanup(scraper.close)

        def scrape():
            started = time.monotonic()
            scraper.request("GET", "/metrics", headers=headers)
            answer = scraper.getresponse()
            body = answer.read().decode()
            return answer.status, body, time.monotonic() - started

        status, _, _ = scrape()  # verified once with bcrypt, remembered from now on
        self.assertEqual(status, 200)

        statuses, lock = {}, threading.Lock()
        deadline = time.monotonic() + FLOOD_SECONDS
        flooders = [threading.Thread(target=self.flood, args=(port, n, deadline, statuses, lock))
                    for n in range(FLOODERS)]
        for thread in flooders:
            thread.start()
        try:
            time.sleep(0.5)  # the flood is under way
            times = []
            for _ in range(SCRAPES):
                status, body, took = scrape()
                self.assertEqual(status, 200)
                times.append(took)
        finally:
            for thread in flooders:
                thread.join(FLOOD_SECONDS + 30)
        self.assertLessEqual(statistics.median(times), MEDIAN_LIMIT, times)

        self.assertEqual(set(statuses) - {401, 429, 503}, set(), statuses)
        self.assertGreater(statuses.get(429, 0), 0, f"the address was never limited: {statuses}")
        _, body, _ = scrape()
        failures = {}
        for line in body.splitlines():
            if line.startswith("shaperstat_auth_failures_total{"):
                reason = line.split('reason="', 1)[1].split('"', 1)[0]
                failures[reason] = float(line.rsplit(" ", 1)[1])
        self.assertEqual(set(failures), {"missing", "wrong", "limited", "busy", "abandoned"})
        self.assertGreater(statuses.get(401, 0), 0, statuses)
        self.assertGreaterEqual(failures["wrong"], statuses[401])
        self.assertGreaterEqual(failures["limited"], statuses[429])
        self.assertIn("# TYPE shaperstat_auth_failures_total counter", body)
