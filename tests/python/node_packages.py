"""The npm packages of tests/browser (puppeteer-core, openai), installed once
from its package-lock.json; never a browser download."""
import os
import shutil
import subprocess

from conftest import SOURCE_DIR

BROWSER_TESTS = SOURCE_DIR / "tests" / "browser"
PACKAGES = ("puppeteer-core", "openai")


def node_packages_ready():
    """True when node is there and the packages are installed (installing them if needed)."""
    if not shutil.which("node") or not shutil.which("npm"):
        return False
    if not all((BROWSER_TESTS / "node_modules" / p).is_dir() for p in PACKAGES):
        subprocess.run(["npm", "ci", "--prefer-offline", "--no-audit", "--no-fund"],
                       cwd=BROWSER_TESTS, env={**os.environ, "PUPPETEER_SKIP_DOWNLOAD": "1"},
                       check=True, timeout=600)
    return True
