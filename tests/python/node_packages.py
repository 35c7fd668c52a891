"""The npm packages of tests/browser (puppeteer-core, openai), installed once
from its package-lock.json; never a browser download."""
import fcntl
import os
import shutil
import subprocess

from conftest import SOURCE_DIR

BROWSER_TESTS = SOURCE_DIR / "tests" / "browser"
PACKAGES = ("puppeteer-core", "openai")
# Held while installing: test processes running side by side install once.
INSTALL_LOCK = BROWSER_TESTS / ".npm-install.lock"


def _installed():
    return all((BROWSER_TESTS / "node_modules" / p).is_dir() for p in PACKAGES)


def node_packages_ready():
    """True when node is there and the packages are installed (installing them if needed)."""
    if not shutil.which("node") or not shutil.which("npm"):
        return False
    with open(INSTALL_LOCK, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not _installed():
            subprocess.run(["npm", "ci", "--prefer-offline", "--no-audit", "--no-fund"],
                           cwd=BROWSER_TESTS, env={**os.environ, "PUPPETEER_SKIP_DOWNLOAD": "1"},
                           check=True, timeout=600)
    return True
