"""Starting kelm-server as a real process and talking to it over loopback."""
import contextlib
import http.client
import json
import os
import re
import signal
import subprocess
import time

from conftest import BUILD_DIR

SERVER = BUILD_DIR / "tools" / "kelm-server"
STARTUP_SECONDS = 120
NETWORK_TIMEOUT = 60


class ServerProcess:
    """A kelm-server on an ephemeral loopback port, its standard error in a file."""

    def __init__(self, args, log_path, preexec_fn=None):
        self.log_path = log_path
        self._log = open(log_path, "wb")
        self.process = subprocess.Popen([str(SERVER), "--port", "0", *map(str, args)],
                                        stdout=subprocess.DEVNULL, stderr=self._log,
                                        preexec_fn=preexec_fn)
        self.port = self._wait_for_port()

    def _wait_for_port(self):
        deadline = time.monotonic() + STARTUP_SECONDS
        while time.monotonic() < deadline:
            found = re.search(r"listening on http://[\d.]+:(\d+)", self.log())
            if found:
                return int(found.group(1))
            if self.process.poll() is not None:
                raise RuntimeError("kelm-server exited:\n" + self.log())
            time.sleep(0.02)
        raise RuntimeError("kelm-server did not start:\n" + self.log())

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def health_statuses(self):
        """Polls /health until 200; returns every status seen on the way."""
        seen = []
        deadline = time.monotonic() + STARTUP_SECONDS
        while time.monotonic() < deadline:
            status, _, _ = request(self.port, "GET", "/health")
            seen.append(status)
            if status == 200:
                return seen
            time.sleep(0.02)
        raise RuntimeError("kelm-server never became healthy:\n" + self.log())

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._log.close()


@contextlib.contextmanager
def running_server(args, log_path, preexec_fn=None):
    """A server that has answered /health, stopped when the block ends."""
    process = ServerProcess(args, log_path, preexec_fn)
    try:
        process.health_statuses()
        yield process
    finally:
        process.stop()


def connect(port, timeout=NETWORK_TIMEOUT):
    return http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)


def request(port, method, path, body=None, headers=None, timeout=NETWORK_TIMEOUT):
    """One request on its own connection: (status, headers, body bytes)."""
    connection = connect(port, timeout)
    try:
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        connection.request(method, path, body=body, headers=headers or {})
        response = connection.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        connection.close()


def speech(port, headers=None, **fields):
    """POST /v1/audio/speech with the given JSON fields."""
    return request(port, "POST", "/v1/audio/speech", fields, headers)


def multipart(fields):
    """A multipart/form-data body of (name, filename or None, bytes) parts."""
    boundary = "kelm-test-boundary"
    parts = []
    for name, filename, content in fields:
        disposition = f'form-data; name="{name}"' + (f'; filename="{filename}"' if filename else "")
        parts.append(f"--{boundary}\r\nContent-Disposition: {disposition}\r\n\r\n".encode()
                     + content + b"\r\n")
    body = b"".join(parts) + f"--{boundary}--\r\n".encode()
    return body, {"Content-Type": f"multipart/form-data; boundary={boundary}"}


def metric(port, name):
    """The value of an unlabelled metric from /metrics."""
    _, _, body = request(port, "GET", "/metrics")
    found = re.search(rf"^{re.escape(name)} (\S+)$", body.decode(), re.MULTILINE)
    return float(found.group(1)) if found else None


def wait_until(condition, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return condition()


def api_key_file(path, key, mode=0o600):
    path.write_text(key + "\n")
    os.chmod(path, mode)
    return str(path)
