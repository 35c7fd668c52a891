#!/usr/bin/env python3
"""Load test of kelm-server on loopback: N concurrent clients each send M
streamed speech requests of typical sentences. Prints the throughput (audio
seconds per wall second), p50/p95 time to first audio byte and total latency,
and the servers' resident memory after a warm-up request and after the run. With --replicas R it
measures R replicas behind nginx (scripts/serve-replicas.sh) the same way.
Bounded in count (N x M) and time (--max-seconds).

With --sweep 1,2,4,8,16 one server answers rounds of that many concurrent clients of equal
requests, each client with its own seed, and the table says per round how throughput and first
bytes change and whether every answer is byte for byte the one its seed gets alone (the first
round asks every seed alone, one after another). --plot FILE draws throughput and p95 first byte
against clients. With --memory 1,8,16 another server, without an audio cap, answers rounds of
that many long requests at once and the peak resident memory of each round is reported.

  bench/server_bench.py -m model.kelm --vocab vocab.json --clients 4 --requests 3 [--replicas 2]
  bench/server_bench.py -m model.kelm --vocab vocab.json --workers 16 --sweep 1,2,4,8,16 \
      --plot batching.png [--memory 1,8,16]
"""
import argparse
import contextlib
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
# One piece of text (the engine packs up to 120 tokens into a piece, about as many characters
# with the demo vocabulary) that speaks for longer than the sweep's audio cap, so every request
# of a round does the same work.
SWEEP_TEXT = "The old keeper climbed the narrow stairs of the lighthouse every evening and lit the lamp."
# One piece too, long enough to run to the model's code budget without an audio cap.
LONG_TEXT = ("When the first snow came to the valley, the children ran out into the fields before "
             "breakfast.")
SWEEP_SEED = 1000
MEMORY_SEED = 2000
HEADER_BYTES = 44
BYTES_PER_SECOND = 48000  # 16-bit mono 24 kHz, WAV and raw PCM alike
SECONDS_PER_CODE = 0.0464
SAMPLE_SECONDS = 0.2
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


def status_mb(pid, field):
    """A memory figure of /proc/PID/status (VmRSS: resident now, VmHWM: peak resident) in MB."""
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(field + r":\s+(\d+)", f.read()).group(1)) / 1024


def resident_mb(pid):
    return status_mb(pid, "VmRSS")


def wait_for(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise SystemExit(f"timed out waiting for {what}")


def get(port, path):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
    try:
        c.request("GET", path)
        r = c.getresponse()
        return r.status, r.read().decode()
    finally:
        c.close()


def healthy(port):
    try:
        return get(port, "/health")[0] == 200
    except OSError:
        return False


def batch_rows(port):
    """Rows of the server's running decoder step, from /metrics (0 if it does not answer)."""
    try:
        found = re.search(r"^kelm_decoder_batch_rows (\d+)", get(port, "/metrics")[1], re.M)
    except OSError:
        return 0
    return int(found.group(1)) if found else 0


def speak(port, text, seed, timeout, response_format="pcm", first_bytes=2):
    """(seconds to the first first_bytes bytes, total seconds, body) of one streamed request."""
    start = time.monotonic()
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    c.request("POST", "/v1/audio/speech",
              json.dumps({"model": "kelm", "input": text, "voice": "bench", "seed": seed,
                          "response_format": response_format}),
              {"Content-Type": "application/json"})
    r = c.getresponse()
    if r.status != 200:
        raise RuntimeError(f"status {r.status}: {r.read()[:200]!r}")
    first = r.read(first_bytes)
    ttfb = time.monotonic() - start
    body = first + r.read()
    c.close()
    return ttfb, time.monotonic() - start, body


def one_request(port, text, seed, timeout):
    """(time to first audio byte, total seconds, audio seconds) of one streamed WAV request."""
    ttfb, total, body = speak(port, text, seed, timeout, "wav", HEADER_BYTES + 2)
    return ttfb, total, (len(body) - HEADER_BYTES) / BYTES_PER_SECOND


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


def server_args(args, voices, queue, max_audio_seconds):
    """The server's options; a max_audio_seconds of 0 leaves each piece the model's whole budget."""
    extra = ["--workers", str(args.workers), "--queue", str(queue)]
    if max_audio_seconds:
        extra += ["--max-audio-seconds", str(max_audio_seconds)]
    if args.threads:
        extra += ["--threads", str(args.threads)]
    return ["-m", args.model, "--vocab", args.vocab, "--voices", str(voices), *extra]


@contextlib.contextmanager
def running_server(args, options, log):
    """Starts kelm-server on a free port, yields (port, pid) once it is ready, stops it after."""
    process = subprocess.Popen([str(args.server), *options, "--port", "0"],
                               stdout=subprocess.DEVNULL, stderr=log)
    try:
        text = lambda: pathlib.Path(log.name).read_text()
        wait_for(lambda: "listening on" in text(), STARTUP_SECONDS, "the server to listen")
        port = int(re.search(r"listening on http://[\d.]+:(\d+)", text()).group(1))
        wait_for(lambda: healthy(port), STARTUP_SECONDS, "the server to be ready")
        yield port, process.pid
    finally:
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=60)


def bench_single(args, voices, log):
    options = server_args(args, voices, args.clients * 2, args.max_audio_seconds)
    with running_server(args, options, log) as (port, pid):
        one_request(port, SENTENCES[0], 0, args.max_seconds)  # warm-up: first-use allocations
        before = [resident_mb(pid)]
        results, errors, wall = load(port, args.clients, args.requests, args.max_seconds)
        after = [resident_mb(pid)]
        return report(f"1 server, {args.workers} worker(s)", results, errors, wall, before, after)


def bench_replicas(args, voices, log):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    env = dict(os.environ, KELM_SERVER=str(args.server))
    process = subprocess.Popen(
        ["bash", str(ROOT / "scripts" / "serve-replicas.sh"), str(args.replicas), "--listen",
         str(port), "--", *server_args(args, voices, args.clients * 2, args.max_audio_seconds)],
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


class Sampler:
    """Samples the server's resident memory and the rows of its decoder step while a round runs."""

    def __init__(self, port, pid):
        self.port, self.pid = port, pid
        self.resident, self.rows = [], 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)

    def run(self):
        while not self.stop.wait(SAMPLE_SECONDS):
            self.resident.append(resident_mb(self.pid))
            self.rows = max(self.rows, batch_rows(self.port))

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


def concurrent_round(port, requests, timeout, one_at_a_time=False):
    """Sends (text, seed) requests, each from its own client at once (or one after another):
    ([(first byte s, total s, body) or None per request], errors, wall seconds)."""
    results, errors = [None] * len(requests), []

    def client(index):
        try:
            results[index] = speak(port, *requests[index], timeout)
        except Exception as e:  # counted and reported, the round goes on
            errors.append(str(e))

    started = time.monotonic()
    if one_at_a_time:
        for index in range(len(requests)):
            client(index)
    else:
        threads = [threading.Thread(target=client, args=(i,)) for i in range(len(requests))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    return results, errors, time.monotonic() - started


def round_figures(clients, results, errors, wall, rows):
    served = [r for r in results if r]
    audio = sum(len(r[2]) for r in served) / BYTES_PER_SECOND
    ttfb, total = [r[0] for r in served], [r[1] for r in served]
    return {
        "clients": clients, "requests": len(results), "errors": len(errors),
        "wall_seconds": round(wall, 2), "audio_seconds": round(audio, 2),
        "throughput": round(audio / wall, 3), "max_batch_rows": rows,
        "ttfb_p50": round(percentile(ttfb, 50), 3) if ttfb else None,
        "ttfb_p95": round(percentile(ttfb, 95), 3) if ttfb else None,
        "total_p95": round(percentile(total, 95), 3) if total else None,
    }


def identical_to_lone(results, lone):
    differing = sum(1 for r, alone in zip(results, lone) if not r or not alone or r[2] != alone[2])
    return "yes" if not differing else f"no ({differing} of {len(results)} differ)"


def sweep(args, voices, log):
    """Rounds of 1, 2, 4... concurrent clients on one server. The 1-client round asks every seed
    of the largest round alone, one after another: the answers the other rounds must repeat."""
    counts = sorted(set(args.sweep) | {1})
    seeds = [SWEEP_SEED + i for i in range(counts[-1])]
    options = server_args(args, voices, counts[-1], args.max_audio_seconds)
    rounds = []
    with running_server(args, options, log) as (port, pid):
        speak(port, SWEEP_TEXT, 0, args.max_seconds)  # warm-up: first-use allocations
        lone = None
        for clients in counts:
            alone = lone is None
            requests = [(SWEEP_TEXT, seed) for seed in (seeds if alone else seeds[:clients])]
            with Sampler(port, pid) as sampler:
                results, errors, wall = concurrent_round(port, requests, args.max_seconds, alone)
            figures = round_figures(clients, results, errors, wall, sampler.rows)
            figures["identical_to_alone"] = "reference" if alone else identical_to_lone(results, lone)
            lone = lone or results
            print(json.dumps(figures), flush=True)
            for e in errors[:5]:
                print("  error:", e, file=sys.stderr)
            rounds.append(figures)
        peak = status_mb(pid, "VmHWM")
    one = rounds[0]["throughput"]
    print(f"\n{sweep_title(args)}; peak resident {peak:.0f} MB\n")
    print("| clients | requests | wall (s) | audio (s) | throughput | x 1 client | first byte p50 / p95 (s) "
          "| total p95 (s) | largest step seen | seeded answers = alone |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for r in rounds:
        print(f"| {r['clients']} | {r['requests']}{' (one at a time)' if r is rounds[0] else ''} "
              f"| {r['wall_seconds']} | {r['audio_seconds']} | {r['throughput']} "
              f"| {r['throughput'] / one:.2f} | {r['ttfb_p50']} / {r['ttfb_p95']} | {r['total_p95']} "
              f"| {r['max_batch_rows']} | {r['identical_to_alone']} |")
    if args.plot:
        plot(rounds, args.plot, sweep_title(args))
    return rounds


def sweep_title(args):
    threads = f"{args.threads} threads" if args.threads else "default threads"
    return (f"kelm-server on {len(os.sched_getaffinity(0))} cores, {threads}, --workers {args.workers}, "
            f"requests of {args.max_audio_seconds:g} s")


def plot(rounds, path, title):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    clients = [r["clients"] for r in rounds]
    fig, throughput = plt.subplots(figsize=(6, 3.4))
    throughput.plot(clients, [r["throughput"] for r in rounds], "o-", color="tab:blue")
    throughput.set_xscale("log", base=2)
    throughput.set_xticks(clients, [str(c) for c in clients])
    throughput.set_xlabel("concurrent clients")
    throughput.set_ylabel("audio s per wall s", color="tab:blue")
    first_byte = throughput.twinx()
    first_byte.plot(clients, [r["ttfb_p95"] for r in rounds], "s--", color="tab:red")
    first_byte.set_ylabel("p95 first byte (s)", color="tab:red")
    throughput.set_title(title, fontsize="small")
    fig.tight_layout()
    fig.savefig(path, dpi=80)
    print(f"plot written to {path}")


def memory(args, voices, log):
    """Peak resident memory of a server while 1, 8, 16... long requests run at once, in rising
    order in one server, so the peak after a round (VmHWM) is that round's peak."""
    counts = sorted(set(args.memory))
    if counts[-1] > args.workers:
        raise SystemExit(f"--memory {counts[-1]} needs --workers {counts[-1]} or more")
    options = server_args(args, voices, counts[-1], args.memory_max_audio_seconds)
    with running_server(args, options, log) as (port, pid):
        loaded = resident_mb(pid)
        speak(port, SENTENCES[0], 0, args.max_seconds)  # warm-up: first-use allocations
        warm = resident_mb(pid)
        print(f"\nresident {loaded:.0f} MB after loading, {warm:.0f} MB after a short warm-up request\n")
        print("| running requests | codes per request (mean) | wall (s) | errors | largest step seen "
              "| sampled peak resident (MB) | VmHWM after the round (MB) |")
        print("|---|---|---|---|---|---|---|")
        for clients in counts:
            requests = [(LONG_TEXT, MEMORY_SEED + i) for i in range(clients)]
            with Sampler(port, pid) as sampler:
                results, errors, wall = concurrent_round(port, requests, args.max_seconds)
            served = [r for r in results if r]
            codes = sum(len(r[2]) for r in served) / BYTES_PER_SECOND / SECONDS_PER_CODE / max(len(served), 1)
            print(f"| {clients} | {codes:.0f} | {wall:.1f} | {len(errors)} | {sampler.rows} "
                  f"| {max(sampler.resident, default=resident_mb(pid)):.0f} | {status_mb(pid, 'VmHWM'):.0f} |",
                  flush=True)
            for e in errors[:5]:
                print("  error:", e, file=sys.stderr)


def number_list(text):
    return [int(n) for n in text.split(",")]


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
    parser.add_argument("--max-seconds", type=float, default=300, help="bound of each run (each request in a round)")
    parser.add_argument("--replicas", type=int, default=0, help="also measure this many behind nginx")
    parser.add_argument("--sweep", type=number_list, help="client counts of the rounds, e.g. 1,2,4,8,16")
    parser.add_argument("--plot", help="PNG of the sweep's throughput and p95 first byte")
    parser.add_argument("--memory", type=number_list, help="running long requests of the memory rounds, e.g. 1,8,16")
    parser.add_argument("--memory-max-audio-seconds", type=float, default=0,
                        help="audio cap of the memory rounds (0: the model's whole budget, about 28 s)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="kelm-bench-") as folder:
        voices = pathlib.Path(folder) / "voices"
        voices.mkdir()
        write_reference(voices / "bench.wav")
        runs = [(name, run) for name, run, wanted in [("sweep", sweep, args.sweep),
                                                      ("memory", memory, args.memory)] if wanted]
        runs = runs or [("server", bench_single)]
        if args.replicas:
            runs.append(("replicas", bench_replicas))
        for name, run in runs:
            with open(pathlib.Path(folder) / f"{name}.log", "w") as log:
                run(args, voices, log)


if __name__ == "__main__":
    main()
