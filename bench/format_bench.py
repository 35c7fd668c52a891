#!/usr/bin/env python3
"""Time to first byte and total time of one streamed kelm-server request per
audio format (the same text and seed each time, formats interleaved over the
rounds, medians reported), and the bytes per second of speech of each format.

  bench/format_bench.py -m model.kelm --vocab vocab.json [--threads 2] [--rounds 3]
"""
import argparse
import http.client
import json
import os
import pathlib
import re
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD_DIR = pathlib.Path(os.environ.get("KELM_BUILD_DIR") or ROOT / "build")
sys.path.insert(0, str(ROOT / "tests" / "python"))
from conftest import write_voice  # noqa: E402

FORMATS = ["pcm", "wav", "mp3", "opus", "aac", "flac"]
TEXT = "The train to the city leaves at half past eight every morning."
PCM_BYTES_PER_SECOND = 48000
STARTUP_SECONDS = 180


def start_server(args, folder):
    log = open(folder / "server.log", "wb")
    command = [str(args.server), "-m", args.model, "--vocab", args.vocab, "--voices", str(folder),
               "--port", "0", "--max-audio-seconds", str(args.max_audio_seconds)]
    if args.threads:
        command += ["--threads", str(args.threads)]
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=log)
    deadline = time.monotonic() + STARTUP_SECONDS
    while time.monotonic() < deadline:
        found = re.search(rb"ready in", (folder / "server.log").read_bytes())
        port = re.search(rb"listening on http://[\d.]+:(\d+)", (folder / "server.log").read_bytes())
        if found and port:
            return process, int(port.group(1))
        if process.poll() is not None:
            break
        time.sleep(0.05)
    process.kill()
    raise SystemExit("kelm-server did not start:\n" + (folder / "server.log").read_text())


def one_request(port, audio_format):
    """(seconds to the first audio byte, total seconds, bytes) of one streamed request."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    body = json.dumps({"input": TEXT, "voice": "bench", "seed": 1, "response_format": audio_format})
    started = time.monotonic()
    connection.request("POST", "/v1/audio/speech", body, {"Content-Type": "application/json"})
    response = connection.getresponse()
    if response.status != 200:
        raise SystemExit(f"{audio_format}: {response.status} {response.read()[:200]!r}")
    first = response.read1(65536)
    first_seconds = time.monotonic() - started
    size = len(first) + len(response.read())
    total = time.monotonic() - started
    connection.close()
    return first_seconds, total, size


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("-m", "--model", required=True)
    parser.add_argument("--vocab", required=True)
    parser.add_argument("--server", default=BUILD_DIR / "tools" / "kelm-server")
    parser.add_argument("--threads", type=int, default=0, help="0: the library's default")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--max-audio-seconds", type=float, default=6.0)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as temporary:
        folder = pathlib.Path(temporary)
        write_voice(folder / "bench.wav", seconds=4.0)
        process, port = start_server(args, folder)
        try:
            one_request(port, "pcm")  # warm-up
            results = {f: [] for f in FORMATS}
            for _ in range(args.rounds):
                for audio_format in FORMATS:
                    results[audio_format].append(one_request(port, audio_format))
        finally:
            process.terminate()
            process.wait(timeout=60)
    audio_seconds = results["pcm"][0][2] / PCM_BYTES_PER_SECOND
    threads = args.threads or "default"
    print(f"threads {threads}, {args.rounds} rounds, {audio_seconds:.2f} s of speech per request")
    print("format  first byte (s)  total (s)  bytes  bytes per second of speech")
    for audio_format in FORMATS:
        first = statistics.median(r[0] for r in results[audio_format])
        total = statistics.median(r[1] for r in results[audio_format])
        size = results[audio_format][0][2]
        print(f"{audio_format:6}  {first:14.3f}  {total:9.3f}  {size:6}  {size / audio_seconds:9.0f}")


if __name__ == "__main__":
    main()
