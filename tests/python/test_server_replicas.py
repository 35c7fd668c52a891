"""Two kelm-server replicas behind nginx (scripts/serve-replicas.sh): when one is
killed while requests and streams flow, new requests are served by the other,
and only streams that had begun on the killed one are lost."""
import http.client
import json
import os
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import SOURCE_DIR, TEXT, write_voice
from server_support import connect, speech, wait_until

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


def streamed(port, seed, began):
    """A streamed WAV read to its end; notes in `began` when its 200 arrived."""
    connection = connect(port)
    try:
        connection.request("POST", "/v1/audio/speech",
                           json.dumps({"input": TEXT, "voice": "alice", "seed": seed}),
                           {"Content-Type": "application/json"})
        response = connection.getresponse()
        began.append(time.monotonic())
        return response.status, response.read()
    finally:
        connection.close()


def test_requests_go_on_when_a_replica_dies(replicas):
    port, pids, process = replicas
    assert len(pids) == 2
    # Each replica computes on its own share of the cores.
    if len(os.sched_getaffinity(0)) >= 2:
        first, second = (os.sched_getaffinity(pid) for pid in pids)
        assert first and second and not first & second, (first, second)
    outcomes = []  # (start, end, ok, time the response began or None)
    stop = threading.Event()

    failures = []

    def client(seed):
        stream = seed == 0  # one client streams, the others take whole responses
        while not stop.is_set():
            start, began = time.monotonic(), []
            try:
                if stream:
                    status, body = streamed(port, seed, began)
                else:
                    status, _, body = speech(port, input=TEXT, voice="alice", seed=seed,
                                             stream=False, response_format="pcm")
                ok = status == 200 and len(body) > 0
                if not ok:
                    failures.append((status, body[:200]))
            except (OSError, http.client.HTTPException) as e:
                ok = False
                failures.append(e)
            outcomes.append((start, time.monotonic(), ok, began[0] if stream and began else None))
            if not ok:
                time.sleep(0.05)

    threads = [threading.Thread(target=client, args=(i,), daemon=True) for i in range(3)]
    for t in threads:
        t.start()
    try:
        assert wait_until(lambda: sum(o[2] for o in outcomes) >= 2, 120), failures[:3]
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
    lost = [o for o in in_flight if not o[2]]
    print(f"\n{len(in_flight)} requests in flight when a replica was killed, "
          f"{len(lost)} of them lost; {len(after)} later requests")
    assert after and all(o[2] for o in after)
    # nginx retries on the other replica whatever had not begun its answer:
    # only a stream whose 200 had arrived before the kill can be lost.
    assert all(began is not None and began < killed_at for *_, began in lost), (lost, failures)

    # Stopping the script stops nginx and the other replica.
    process.send_signal(signal.SIGTERM)
    assert process.wait(timeout=60) == 143
    assert wait_until(lambda: not alive(pids[1]), 30)
