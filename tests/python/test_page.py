"""kelm-server's page at "/" driven in headless Chromium (Debian's chromium with
puppeteer-core from npm, tests/browser): one page load, two requests."""
import json
import os
import subprocess

import pytest

from conftest import write_voice
from node_packages import BROWSER_TESTS, node_packages_ready
from server_support import api_key_file, request, running_server

CHROMIUM = "/usr/bin/chromium"
KEY = "sk-page-0123456789"


@pytest.fixture(scope="module")
def server(demo_model, tmp_path_factory):
    if not os.path.exists(CHROMIUM) or not node_packages_ready():
        pytest.skip("node, npm or chromium is not installed (scripts/install-deps.sh)")
    folder = tmp_path_factory.mktemp("page")
    write_voice(folder / "alice.wav")
    archive, vocab = demo_model
    with running_server(["-m", archive, "--vocab", vocab, "--voices", folder,
                         "--api-key-file", api_key_file(folder / "key", KEY),
                         "--max-audio-seconds", 2], folder / "server.log") as process:
        yield process


def test_the_page_plays_speech_while_it_is_produced(server, tmp_path):
    status, headers, body = request(server.port, "GET", "/")
    assert status == 200 and headers["Content-Type"].startswith("text/html")
    # Self-contained: nothing is fetched from elsewhere.
    assert b"http://" not in body and b"https://" not in body

    screenshot = tmp_path / "page.png"
    result = subprocess.run(["node", str(BROWSER_TESTS / "page_test.mjs"),
                             f"http://127.0.0.1:{server.port}/", "alice", str(screenshot), KEY],
                            capture_output=True, timeout=400, check=False)
    assert result.returncode == 0, result.stderr.decode() + server.log()
    figures = json.loads(result.stdout.decode().strip().splitlines()[-1])
    assert figures["audioSeconds"] <= 2.2
    assert screenshot.stat().st_size > 0
