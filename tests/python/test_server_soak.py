"""One minute of bench/server_soak.py against a real kelm-server: every kind of
request at once from more clients than it admits, idle connections held open,
a key required. Every answer must be complete audio or a designed error."""
import subprocess

from conftest import PYTHON, SOURCE_DIR

SOAK = SOURCE_DIR / "bench" / "server_soak.py"


def test_a_minute_of_mixed_traffic_gets_only_designed_answers(demo_model, tmp_path):
    archive, vocab = demo_model
    plot = tmp_path / "soak.png"
    run = subprocess.run(
        [PYTHON, str(SOAK), "-m", archive, "--vocab", vocab, "--minutes", "1", "--clients", "4",
         "--workers", "1", "--queue", "2", "--max-audio-seconds", "0.2",
         "--idle-connections", "50", "--api-key", "--plot", str(plot)],
        capture_output=True, text=True, timeout=600)
    print(run.stdout)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "answers outside the designed set: 0" in run.stdout
    for kind in ("stream", "sse", "whole", "repeat", "upload", "bad", "wrong key"):
        assert f"\n{kind} " in run.stdout, kind
    assert plot.stat().st_size > 0
