"""Two kelm-server replicas behind nginx (scripts/serve-replicas.sh): when one is
killed while requests flow, new requests are served by the other."""
import os
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import SOURCE_DIR, TEXT, write_voice
from server_support import speech, wait_until

SCRIPT = SOURCE_DIR / "scripts" / "serve-replicas.sh"
STARTUP_SECONDS = 180
# Two replicas share the cores: each computes on a few threads, not on all of them.
THREADS = "4"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def replicas(demo_model, tmp_path):
    if not os.path.exists("/usr/sbin/nginx"):
        pytest.skip("nginx is not installed")
    archive, vocab = demo_model
    write_voice(tmp_path / "alice.wav")
    port = free_port()
    output = open(tmp_path / "replicas.out", "wb")
    process = subprocess.Popen(
        ["bash", str(SCRIPT), "2", "--listen", str(port), "--", "-m", archive, "--vocab", vocab,
         "--voices", str(tmp_path), "--max-audio-seconds", "1", "--threads", THREADS],
        stdout=output, stderr=subprocess.STDOUT, start_new_session=True)
    text = lambda: (tmp_path / "replicas.out").read_text()
    try:
        assert wait_until(lambda: "nginx on http://" in text() or process.poll() is not None,
                          STARTUP_SECONDS), text()
        assert process.poll() is None, text()
        pids = [int(p) for p in re.findall(r"replica \d+ pid (\d+)", text())]
        yield port, pids, process
    finally:
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            process.wait(timeout=60)
        output.close()


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split()[2] != "Z"
    except FileNotFoundError:
        return False


def test_requests_go_on_when_a_replica_dies(replicas):
    port, pids, process = replicas
    assert len(pids) == 2
    outcomes = []  # (start, end, status)
    stop = threading.Event()

    failures = []

    def client(seed):
        while not stop.is_set():
            start = time.monotonic()
            try:
                status, _, body = speech(port, input=TEXT, voice="alice", seed=seed, stream=False,
                                         response_format="pcm")
                ok = status == 200 and len(body) > 0
                if not ok:
                    failures.append((status, body[:200]))
            except OSError as e:
                ok = False
                failures.append(e)
            outcomes.append((start, time.monotonic(), ok))
            if not ok:
                time.sleep(0.05)

    threads = [threading.Thread(target=client, args=(i,), daemon=True) for i in range(3)]
    for t in threads:
        t.start()
    try:
        assert wait_until(lambda: sum(ok for *_, ok in outcomes) >= 2, 120), failures[:3]
        killed_at = time.monotonic()
        os.kill(pids[0], signal.SIGKILL)
        # Requests started after the kill must be served by the other replica:
        # wait until one has finished (on a loaded 2-core machine a request
        # takes longer than any fixed pause would allow).
        wait_until(lambda: any(o[0] > killed_at + 0.5 for o in outcomes), 120)
    finally:
        stop.set()
        for t in threads:
            t.join(timeout=60)

    in_flight = [o for o in outcomes if o[0] < killed_at < o[1]]
    after = [o for o in outcomes if o[0] > killed_at + 0.5]
    failed_in_flight = sum(not ok for *_, ok in in_flight)
    print(f"\n{len(in_flight)} requests in flight when a replica was killed, "
          f"{failed_in_flight} of them failed; {len(after)} later requests")
    assert after and all(ok for *_, ok in after)
    assert failed_in_flight <= len(in_flight)

    # Stopping the script stops nginx and the other replica.
    process.send_signal(signal.SIGTERM)
    assert process.wait(timeout=60) == 143
    assert wait_until(lambda: not alive(pids[1]), 30)
