#!/usr/bin/env python3
"""Soak run of kelm-server on loopback: N clients mix every kind of request at
once (streamed WAV, events, whole responses, clients leaving mid-stream, seeded
repeats, voice uploads and deletions racing with requests that speak with
those voices, unknown voices, bad bodies, wrong keys) while /health and
/metrics are polled and idle connections stay open. Every answer is checked:
complete audio (a seeded repeat byte-identical to the first answer) or a
designed error in the OpenAI shape; anything else (a 500, a reset, a cut-off
200) is counted as bad. Samples the servers' resident memory, open files and
threads every few seconds; prints a table and writes a PNG plot of memory,
throughput and latency over time. Exit status 1 when any answer was bad.
Bounded by --minutes and --requests.

  bench/server_soak.py -m model.kelm --vocab vocab.json --minutes 5 --clients 8 [--replicas 2]
"""
import argparse
import base64
import collections
import http.client
import json
import os
import pathlib
import random
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from server_bench import BUILD_DIR, ROOT, SENTENCES, STARTUP_SECONDS, healthy, wait_for, write_reference  # noqa: E402

DESIGNED = {400, 401, 404, 409, 413, 429, 503}
SERVED = ("200", "201", "left")
HEADER_BYTES = 44
SAMPLE_INTERVAL = 2.0
HEALTH_INTERVAL = 0.25
METRICS_INTERVAL = 2.0
NETWORK_TIMEOUT = 300
SHARED_VOICES = ["shared-0", "shared-1"]
REPEAT_SEEDS = [11, 12, 13]
BAD_BODIES = [
    b'{"input": "Hi", "voice": "ali',
    b'[1, 2]',
    b'{"voice": "alice"}',
    b'{"input": "", "voice": "alice"}',
    b'{"input": "Hi", "voice": "alice", "speed": 9}',
    b'{"input": "Hi", "voice": "alice", "seed": -1}',
    b'{"input": "Hi", "voice": "alice", "response_format": "mp4"}',
    b'{"input": "Hi", "voice": "alice", "language": "xx"}',
    b'{"input": "caf\xc3", "voice": "alice"}',
    b'{"input": "Hi", "voice": "alice", "speed": 9E888888}',
    json.dumps({"input": "Hi", "voice": "alice", "pad": "x" * 70000}).encode(),
]
# Kinds of request and how often each is picked.
MIX = {"stream": 4, "sse": 2, "whole": 2, "leave": 1, "repeat": 2, "upload": 1, "delete": 1,
       "shared": 2, "unknown": 1, "bad": 2, "wrong key": 1}


class BadAnswer(Exception):
    pass


class Client:
    """Requests of every kind against one port, each answer checked."""

    def __init__(self, port, key, reference, first_answers, lock):
        self.port, self.key, self.reference = port, key, reference
        self.first_answers, self.lock = first_answers, lock

    def headers(self, key=None, json_body=True):
        h = {"Content-Type": "application/json"} if json_body else {}
        key = self.key if key is None else key
        if key:
            h["Authorization"] = f"Bearer {key}"
        return h

    def send(self, method, path, body=None, headers=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=NETWORK_TIMEOUT)
        c.request(method, path, body=body, headers=headers if headers is not None else self.headers())
        return c, c.getresponse()

    def speech(self, fields, key=None):
        return self.send("POST", "/v1/audio/speech", json.dumps(fields), self.headers(key))

    @staticmethod
    def designed_error(response, body, allowed=DESIGNED):
        if response.status not in allowed:
            raise BadAnswer(f"status {response.status}: {body[:160]!r}")
        error = json.loads(body)["error"]
        if set(error) != {"message", "type", "param", "code"}:
            raise BadAnswer(f"not the OpenAI error shape: {body[:160]!r}")
        return f"{response.status}"

    def run(self, kind, rng):
        """(outcome, seconds to the first byte); raises BadAnswer."""
        start = time.monotonic()
        text = rng.choice(SENTENCES)
        if kind in ("stream", "leave", "shared"):
            voice = rng.choice(SHARED_VOICES) if kind == "shared" else "alice"
            c, r = self.speech({"input": text, "voice": voice, "response_format": "wav"})
            if r.status != 200:
                return self.designed_error(r, r.read()), time.monotonic() - start
            head = r.read(HEADER_BYTES)
            ttfb = time.monotonic() - start
            if not head.startswith(b"RIFF") or head[8:12] != b"WAVE":
                raise BadAnswer(f"not a WAV stream: {head[:16]!r}")
            if kind == "leave":
                c.sock.close()
                c.close()
                return "left", ttfb
            rest = r.read()  # a cut-off chunked body raises IncompleteRead
            c.close()
            if len(rest) == 0 or len(rest) % 2:
                raise BadAnswer(f"{len(rest)} bytes of samples")
            return "200", ttfb
        if kind == "sse":
            c, r = self.speech({"input": text, "voice": "alice", "stream_format": "sse"})
            if r.status != 200:
                return self.designed_error(r, r.read()), time.monotonic() - start
            first = r.readline()
            ttfb = time.monotonic() - start
            events = [json.loads(line[6:]) for line in [first, *r.read().splitlines()]
                      if line.startswith(b"data: ")]
            c.close()
            if not events or events[-1]["type"] != "speech.audio.done":
                raise BadAnswer(f"events end with {events[-1] if events else None}")
            if sum(len(base64.b64decode(e["audio"])) for e in events[:-1]) == 0:
                raise BadAnswer("events without audio")
            return "200", ttfb
        if kind in ("whole", "repeat"):
            seed = rng.choice(REPEAT_SEEDS) if kind == "repeat" else None
            fields = {"input": SENTENCES[0] if seed else text, "voice": "alice", "stream": False,
                      "response_format": "pcm"}
            if seed is not None:
                fields["seed"] = seed
            c, r = self.speech(fields)
            body = r.read()
            c.close()
            ttfb = time.monotonic() - start
            if r.status != 200:
                return self.designed_error(r, body), ttfb
            if int(r.getheader("Content-Length", -1)) != len(body) or not body or len(body) % 2:
                raise BadAnswer(f"a whole answer of {len(body)} bytes")
            if seed is not None:
                with self.lock:
                    first = self.first_answers.setdefault(seed, body)
                if body != first:
                    raise BadAnswer(f"seed {seed} answered differently ({len(body)} bytes, first {len(first)})")
            return "200", ttfb
        if kind == "upload":
            name = rng.choice(SHARED_VOICES)
            boundary = "soak-boundary"
            body = (f'--{boundary}\r\nContent-Disposition: form-data; name="name"\r\n\r\n{name}\r\n'
                    f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="v.wav"\r\n'
                    f'Content-Type: audio/wav\r\n\r\n').encode() + self.reference + f"\r\n--{boundary}--\r\n".encode()
            headers = self.headers(json_body=False)
            headers["Content-Type"] = f"multipart/form-data; boundary={boundary}"
            c, r = self.send("POST", "/v1/voices", body, headers)
            answer = r.read()
            c.close()
            if r.status == 201:
                return "201", time.monotonic() - start
            return self.designed_error(r, answer), time.monotonic() - start
        if kind == "delete":
            c, r = self.send("DELETE", f"/v1/voices/{rng.choice(SHARED_VOICES)}", None, self.headers(json_body=False))
            answer = r.read()
            c.close()
            if r.status == 200:
                return "200", time.monotonic() - start
            return self.designed_error(r, answer, {404}), time.monotonic() - start
        if kind == "unknown":
            c, r = self.speech({"input": text, "voice": f"nobody-{rng.randrange(1000)}"})
            answer = r.read()
            c.close()
            return self.designed_error(r, answer, {404}), time.monotonic() - start
        if kind == "bad":
            c, r = self.send("POST", "/v1/audio/speech", rng.choice(BAD_BODIES))
            answer = r.read()
            c.close()
            return self.designed_error(r, answer, {400, 413}), time.monotonic() - start
        if kind == "wrong key":
            c, r = self.speech({"input": text, "voice": "alice"}, key="not-the-key")
            answer = r.read()
            c.close()
            return self.designed_error(r, answer, {401}), time.monotonic() - start
        raise ValueError(kind)


class Soak:
    def __init__(self, args, port, pids):
        self.args, self.port, self.pids = args, port, pids
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.results = []  # (kind, start, ttfb, total, outcome)
        self.bad = []      # (kind, reason)
        self.health = []   # (time, seconds or None)
        self.samples = []  # (time, rss MB, files, threads)
        self.first_answers = {}
        self.start = time.monotonic()

    def elapsed(self):
        return time.monotonic() - self.start

    def client(self, index, reference):
        rng = random.Random(index)
        kinds, weights = zip(*[(k, w) for k, w in MIX.items() if k != "wrong key" or self.args.api_key])
        client = Client(self.port, self.args.key, reference, self.first_answers, self.lock)
        while not self.stop.is_set():
            kind = rng.choices(kinds, weights)[0]
            started = self.elapsed()
            try:
                outcome, ttfb = client.run(kind, rng)
            except (BadAnswer, OSError, http.client.HTTPException, ValueError, KeyError) as e:
                outcome, ttfb = "bad", None
                with self.lock:
                    self.bad.append((kind, f"{type(e).__name__}: {e}"))
            with self.lock:
                self.results.append((kind, started, ttfb, self.elapsed() - started, outcome))
                if len(self.results) >= self.args.requests:
                    self.stop.set()
            if outcome == "429":
                time.sleep(0.2)

    def poll_health(self):
        while not self.stop.wait(HEALTH_INTERVAL):
            began = time.monotonic()
            try:
                ok = healthy(self.port)
            except OSError:
                ok = False
            self.health.append((self.elapsed(), time.monotonic() - began if ok else None))

    def poll_metrics(self):
        while not self.stop.wait(METRICS_INTERVAL):
            try:
                c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
                c.request("GET", "/metrics", headers={"Authorization": f"Bearer {self.args.key}"} if self.args.key else {})
                r = c.getresponse()
                r.read()
                c.close()
                if r.status != 200:
                    self.bad.append(("metrics", f"status {r.status}"))
            except (OSError, http.client.HTTPException) as e:
                self.bad.append(("metrics", str(e)))

    def hold_idle(self):
        """Keeps --idle-connections open, reopening those the server closes."""
        idle = []
        while not self.stop.wait(0.5):
            idle = [s for s in idle if not closed(s)]
            while len(idle) < self.args.idle_connections:
                idle.append(socket.create_connection(("127.0.0.1", self.port)))
        for s in idle:
            s.close()

    def sample(self):
        while True:
            rss = files = threads = 0
            for pid in self.pids:
                try:
                    status = pathlib.Path(f"/proc/{pid}/status").read_text()
                    rss += int(re.search(r"VmRSS:\s+(\d+)", status).group(1)) / 1024
                    threads += int(re.search(r"Threads:\s+(\d+)", status).group(1))
                    files += len(os.listdir(f"/proc/{pid}/fd"))
                except (OSError, AttributeError):
                    pass
            self.samples.append((self.elapsed(), rss, files, threads))
            if self.stop.wait(SAMPLE_INTERVAL):
                return

    def run(self):
        with tempfile.TemporaryDirectory() as tmp:
            write_reference(pathlib.Path(tmp) / "ref.wav", seconds=2.0)
            reference = (pathlib.Path(tmp) / "ref.wav").read_bytes()
        threads = [threading.Thread(target=self.client, args=(i, reference)) for i in range(self.args.clients)]
        threads += [threading.Thread(target=f) for f in (self.poll_health, self.poll_metrics, self.hold_idle, self.sample)]
        for t in threads:
            t.start()
        self.stop.wait(self.args.minutes * 60)
        self.stop.set()
        for t in threads:
            t.join()
        self.wall = self.elapsed()


def closed(sock):
    sock.setblocking(False)
    try:
        return sock.recv(1) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def percentile(values, p):
    values = sorted(v for v in values if v is not None)
    return values[min(len(values) - 1, int(p / 100 * len(values)))] if values else float("nan")


def report(soak, title):
    print(f"\n{title}: {soak.wall:.0f} s, {len(soak.results)} requests, {soak.args.clients} clients, "
          f"{soak.args.idle_connections} idle connections")
    print("times of served answers (of refusals where none was served)")
    print(f"{'kind':<10} {'count':>6}  {'outcomes':<34} {'ttfb p50/p95/p99 s':>20} {'total p50/p95/p99 s':>21}")
    by_kind = collections.defaultdict(list)
    for r in soak.results:
        by_kind[r[0]].append(r)
    for kind, rows in sorted(by_kind.items()):
        outcomes = collections.Counter(r[4] for r in rows)
        served = [r for r in rows if r[4] in SERVED] or rows  # times of what was served
        ttfb = "/".join(f"{percentile([r[2] for r in served], p):.2f}" for p in (50, 95, 99))
        total = "/".join(f"{percentile([r[3] for r in served], p):.2f}" for p in (50, 95, 99))
        print(f"{kind:<10} {len(rows):>6}  {' '.join(f'{k}:{v}' for k, v in sorted(outcomes.items())):<34} "
              f"{ttfb:>20} {total:>21}")
    latencies = [s for _, s in soak.health]
    failed = sum(s is None for s in latencies)
    print(f"/health: {len(latencies)} polls, {failed} failed, p50 {1000 * percentile(latencies, 50):.1f} ms, "
          f"p99 {1000 * percentile(latencies, 99):.1f} ms, max {1000 * max([s for s in latencies if s] or [0]):.1f} ms")
    if soak.samples:
        third = soak.samples[len(soak.samples) // 3]
        first, last = soak.samples[0], soak.samples[-1]
        print(f"resident memory: {first[1]:.0f} MB at start, {third[1]:.0f} MB after a third, {last[1]:.0f} MB "
              f"at the end ({last[1] / max(third[1], 1):.3f} x after the warm-up third)")
        print(f"open files {min(s[2] for s in soak.samples)}-{max(s[2] for s in soak.samples)}, "
              f"threads {min(s[3] for s in soak.samples)}-{max(s[3] for s in soak.samples)} "
              f"(at the end {last[2]} and {last[3]})")
    print(f"answers outside the designed set: {len(soak.bad)}")
    for (kind, reason), count in collections.Counter((k, r[:200]) for k, r in soak.bad).most_common(20):
        print(f"  {count} x {kind}: {reason}")


def plot(soak, path, title):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, (memory, rate, latency) = plt.subplots(3, 1, figsize=(9, 9), sharex=True)
    fig.suptitle(title)
    times = [s[0] for s in soak.samples]
    memory.plot(times, [s[1] for s in soak.samples], label="resident MB")
    memory.set_ylabel("resident memory (MB)")
    files = memory.twinx()
    files.plot(times, [s[2] for s in soak.samples], "g--", label="open files")
    files.plot(times, [s[3] for s in soak.samples], "r:", label="threads")
    files.set_ylabel("open files, threads")
    files.legend(loc="lower right")
    bucket = 10
    counts = collections.Counter(int((r[1] + r[3]) // bucket) for r in soak.results if r[4] in SERVED)
    edges = range(int(soak.wall // bucket) + 1)
    rate.bar([b * bucket for b in edges], [counts[b] / bucket for b in edges], width=bucket * 0.9, align="edge")
    rate.set_ylabel("answers served per s")
    speech = [r for r in soak.results if r[0] in ("stream", "sse", "whole", "repeat", "shared") and r[4] == "200"]
    latency.scatter([r[1] for r in speech], [r[3] for r in speech], s=4, label="speech total")
    latency.scatter([r[1] for r in speech], [r[2] for r in speech], s=4, label="speech first byte")
    latency.scatter([t for t, s in soak.health if s], [s for _, s in soak.health if s], s=4, label="/health")
    latency.set_yscale("log")
    latency.set_ylabel("seconds")
    latency.set_xlabel("seconds into the run")
    latency.legend(loc="upper left", fontsize="small")
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    print(f"plot written to {path}")


def server_args(args, voices):
    extra = ["--workers", str(args.workers), "--queue", str(args.queue), "--voices", str(voices),
             "--max-audio-seconds", str(args.max_audio_seconds)]
    if args.threads:
        extra += ["--threads", str(args.threads)]
    if args.api_key:
        key_file = pathlib.Path(voices).parent / "key"
        key_file.write_text(args.key + "\n")
        key_file.chmod(0o600)
        extra += ["--api-key-file", str(key_file)]
    return ["-m", args.model, "--vocab", args.vocab, *extra]


def start_servers(args, folder, log):
    """(process, port, server pids): one server, or replicas behind nginx."""
    voices = folder / "voices"
    voices.mkdir()
    write_reference(voices / "alice.wav")
    text = lambda: pathlib.Path(log.name).read_text()
    if args.replicas <= 1:
        process = subprocess.Popen([str(args.server), *server_args(args, voices), "--port", "0"],
                                   stdout=subprocess.DEVNULL, stderr=log)
        wait_for(lambda: "listening on" in text(), STARTUP_SECONDS, "the server to listen")
        port = int(re.search(r"listening on http://[\d.]+:(\d+)", text()).group(1))
        pids = [process.pid]
    else:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        process = subprocess.Popen(
            ["bash", str(ROOT / "scripts" / "serve-replicas.sh"), str(args.replicas), "--listen", str(port),
             "--", *server_args(args, voices)],
            stdout=log, stderr=subprocess.STDOUT, env=dict(os.environ, KELM_SERVER=str(args.server)),
            start_new_session=True)
        wait_for(lambda: "nginx on http://" in text(), STARTUP_SECONDS, "the replicas")
        pids = [int(p) for p in re.findall(r"replica \d+ pid (\d+)", text())]
    wait_for(lambda: healthy(port), STARTUP_SECONDS, "the server to be ready")
    return process, port, pids


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("-m", "--model", required=True)
    parser.add_argument("--vocab", required=True)
    parser.add_argument("--server", default=BUILD_DIR / "tools" / "kelm-server")
    parser.add_argument("--minutes", type=float, default=5)
    parser.add_argument("--requests", type=int, default=100000, help="stop after this many")
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--queue", type=int, default=4)
    parser.add_argument("--threads", type=int, default=0, help="per server (0: the library's)")
    parser.add_argument("--replicas", type=int, default=1, help="2 or more: behind nginx")
    parser.add_argument("--max-audio-seconds", type=float, default=2.0)
    parser.add_argument("--idle-connections", type=int, default=200)
    parser.add_argument("--api-key", action="store_true", help="require a key (and send wrong ones)")
    parser.add_argument("--plot", help="PNG file for the plot")
    args = parser.parse_args()
    args.key = "soak-key" if args.api_key else ""
    title = (f"{args.replicas} replica(s), {args.workers} worker(s), queue {args.queue}"
             f"{', key on' if args.api_key else ''}")
    with tempfile.TemporaryDirectory() as tmp, open(pathlib.Path(tmp) / "server.log", "wb") as log:
        process, port, pids = start_servers(args, pathlib.Path(tmp), log)
        try:
            soak = Soak(args, port, pids)
            soak.run()
        finally:
            process.send_signal(signal.SIGTERM)
            process.wait(timeout=60)
        server_log = pathlib.Path(log.name).read_text(errors="replace")
        if " 500 " in server_log:
            soak.bad.append(("server log", "a 500 was logged: " + re.search(r".* 500 .*", server_log).group(0)))
    report(soak, title)
    if args.plot:
        plot(soak, args.plot, title)
    return 1 if soak.bad else 0


if __name__ == "__main__":
    sys.exit(main())
