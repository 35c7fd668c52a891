#!/usr/bin/env python3
"""Load test of kelm-server on loopback: N concurrent clients each send M
streamed speech requests of typical sentences. Prints the throughput (audio
seconds per wall second), p50/p95 time to first audio byte and total latency,
and the servers' resident memory after a warm-up request and after the run. With --replicas R it
measures R replicas behind nginx (scripts/serve-replicas.sh) the same way.
Bounded in count (N x M) and time (--max-seconds).

  bench/server_bench.py -m model.kelm --vocab vocab.json --clients 4 --requests 3 [--replicas 2]
"""
import argparse
import http.client
import json
import math
import os
import pathlib
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import wave

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD_DIR = pathlib.Path(os.environ.get("KELM_BUILD_DIR") or ROOT / "build")
SENTENCES = [
    "The train to the city leaves at half past eight every morning.",
    "Please remember to water the plants while I am away this week.",
    "Our meeting has been moved to Thursday afternoon in the small room.",
    "She opened the window and the smell of fresh rain filled the kitchen.",
    "If you have any questions, do not hesitate to call the front desk.",
    "The museum is closed on Mondays but open late on Fridays.",
]
HEADER_BYTES = 44
BYTES_PER_SECOND = 48000
STARTUP_SECONDS = 180


def write_reference(path, seconds=4.0, rate=22050):
    """A voiced-sounding reference: a few harmonics with vibrato."""
    frames = bytearray()
    phase = 0.0
    for i in range(int(seconds * rate)):
        t = i / rate
        phase += 2 * math.pi * (140 + 20 * math.sin(2 * math.pi * 3 * t)) / rate
        x = 0.2 * sum(math.sin(h * phase) / h for h in range(1, 6))
        frames += struct.pack("<h", int(x * 32767))
    with wave.open(str(path), "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes(bytes(frames))


def resident_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1)) / 1024


def wait_for(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise SystemExit(f"timed out waiting for {what}")


def healthy(port):
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
        c.request("GET", "/health")
        ok = c.getresponse().status == 200
        c.close()
        return ok
    except OSError:
        return False


def one_request(port, text, seed, timeout):
    """(time to first audio byte, total seconds, audio seconds) of one streamed request."""
    start = time.monotonic()
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    c.request("POST", "/v1/audio/speech",
              json.dumps({"model": "kelm", "input": text, "voice": "bench", "seed": seed}),
              {"Content-Type": "application/json"})
    r = c.getresponse()
    if r.status != 200:
        raise RuntimeError(f"status {r.status}: {r.read()[:200]!r}")
    first = r.read(HEADER_BYTES + 2)
    ttfb = time.monotonic() - start
    size = len(first) + len(r.read())
    c.close()
    return ttfb, time.monotonic() - start, (size - HEADER_BYTES) / BYTES_PER_SECOND


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def load(port, clients, requests, max_seconds):
    results, errors = [], []
    deadline = time.monotonic() + max_seconds

    def client(index):
        for k in range(requests):
            if time.monotonic() > deadline:
                return
            try:
                results.append(one_request(port, SENTENCES[(index + k) % len(SENTENCES)],
                                           index * 100 + k, max_seconds))
            except Exception as e:  # counted and reported, the run goes on
                errors.append(str(e))

    started = time.monotonic()
    threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    wall = time.monotonic() - started
    return results, errors, wall


def report(title, results, errors, wall, memory_before, memory_after):
    ttfb = [r[0] for r in results]
    total = [r[1] for r in results]
    audio = sum(r[2] for r in results)
    figures = {
        "setup": title, "requests": len(results), "errors": len(errors),
        "wall_seconds": round(wall, 2), "audio_seconds": round(audio, 2),
        "throughput_audio_s_per_s": round(audio / wall, 3) if wall else 0,
        "ttfb_p50": round(percentile(ttfb, 50), 3) if ttfb else None,
        "ttfb_p95": round(percentile(ttfb, 95), 3) if ttfb else None,
        "latency_p50": round(percentile(total, 50), 3) if total else None,
        "latency_p95": round(percentile(total, 95), 3) if total else None,
        "rss_mb_before": [round(m) for m in memory_before],
        "rss_mb_after": [round(m) for m in memory_after],
    }
    print(json.dumps(figures))
    for e in errors[:5]:
        print("  error:", e, file=sys.stderr)
    return figures


def server_args(args, voices):
    extra = ["--workers", str(args.workers), "--queue", str(args.clients * 2),
             "--max-audio-seconds", str(args.max_audio_seconds)]
    if args.threads:
        extra += ["--threads", str(args.threads)]
    return ["-m", args.model, "--vocab", args.vocab, "--voices", str(voices), *extra]


def bench_single(args, voices, log):
    process = subprocess.Popen([str(args.server), *server_args(args, voices), "--port", "0"],
                               stdout=subprocess.DEVNULL, stderr=log)
    try:
        text = lambda: pathlib.Path(log.name).read_text()
        wait_for(lambda: "listening on" in text(), STARTUP_SECONDS, "the server to listen")
        port = int(re.search(r"listening on http://[\d.]+:(\d+)", text()).group(1))
        wait_for(lambda: healthy(port), STARTUP_SECONDS, "the server to be ready")
        one_request(port, SENTENCES[0], 0, args.max_seconds)  # warm-up: first-use allocations
        before = [resident_mb(process.pid)]
        results, errors, wall = load(port, args.clients, args.requests, args.max_seconds)
        after = [resident_mb(process.pid)]
        return report(f"1 server, {args.workers} worker(s)", results, errors, wall, before, after)
    finally:
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=60)


def bench_replicas(args, voices, log):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    env = dict(os.environ, KELM_SERVER=str(args.server))
    process = subprocess.Popen(
        ["bash", str(ROOT / "scripts" / "serve-replicas.sh"), str(args.replicas), "--listen",
         str(port), "--", *server_args(args, voices)],
        stdout=log, stderr=subprocess.STDOUT, env=env, start_new_session=True)
    try:
        text = lambda: pathlib.Path(log.name).read_text()
        wait_for(lambda: "nginx on http://" in text(), STARTUP_SECONDS, "the replicas")
        wait_for(lambda: healthy(port), 30, "nginx")
        pids = [int(p) for p in re.findall(r"replica \d+ pid (\d+)", text())]
        for _ in pids:
            one_request(port, SENTENCES[0], 0, args.max_seconds)
        before = [resident_mb(p) for p in pids]
        results, errors, wall = load(port, args.clients, args.requests, args.max_seconds)
        after = [resident_mb(p) for p in pids]
        return report(f"{args.replicas} replicas behind nginx, {args.workers} worker(s) each",
                      results, errors, wall, before, after)
    finally:
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=60)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("-m", "--model", required=True)
    parser.add_argument("--vocab", required=True)
    parser.add_argument("--server", default=BUILD_DIR / "tools" / "kelm-server")
    parser.add_argument("--clients", type=int, default=4)
    parser.add_argument("--requests", type=int, default=3, help="per client")
    parser.add_argument("--workers", type=int, default=1)
    parser.add_argument("--threads", type=int, default=0, help="per server (0: the library's)")
    parser.add_argument("--max-audio-seconds", type=float, default=4.0)
    parser.add_argument("--max-seconds", type=float, default=300, help="bound of each run")
    parser.add_argument("--replicas", type=int, default=0, help="also measure this many behind nginx")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="kelm-bench-") as folder:
        voices = pathlib.Path(folder) / "voices"
        voices.mkdir()
        write_reference(voices / "bench.wav")
        with open(pathlib.Path(folder) / "server.log", "w") as log:
            bench_single(args, voices, log)
        if args.replicas:
            with open(pathlib.Path(folder) / "replicas.log", "w") as log:
                bench_replicas(args, voices, log)


if __name__ == "__main__":
    main()
