"""Loading and unloading through kelm.Model: failures say why, once, and leave no
model behind, the context manager unloads, and a closed model refuses to speak."""
import os
import re
import subprocess

import pytest

import kelm
from conftest import FAST_SPEED, PYTHON, SOURCE_DIR, TEXT


@pytest.mark.parametrize("broken", ["archive", "vocab"])
def test_failed_load_raises_the_library_text_with_its_cause_and_leaves_no_model(
        demo_model, library, tmp_path, broken):
    archive, vocab = demo_model
    missing = str(tmp_path / "missing")
    expected = {"archive": "Failed to load manifest", "vocab": "Failed to load tokenizer"}
    cause = re.escape(f"({missing}: No such file or directory)")
    with pytest.raises(kelm.KelmError, match=f"^{expected[broken]} {cause}$"):
        kelm.Model(missing if broken == "archive" else archive,
                   missing if broken == "vocab" else vocab, library)
    with kelm.Model(archive, vocab, library):
        pass


@pytest.mark.parametrize("setup", ["", "import logging; logging.basicConfig()"],
                         ids=["logging left alone", "logging configured"])
def test_a_failed_call_prints_its_error_once(demo_model, library, tmp_path, setup):
    # A program of its own: pytest's log capture would hide what a user's program prints.
    not_an_archive = tmp_path / "model.kelm"
    not_an_archive.write_bytes(b"not a zip archive")
    script = f"{setup}\nimport kelm\nkelm.Model({str(not_an_archive)!r}, {demo_model[1]!r}, {library!r})"
    result = subprocess.run([PYTHON, "-c", script], capture_output=True, timeout=120, check=False,
                            env={**os.environ, "PYTHONPATH": str(SOURCE_DIR / "python")})
    stderr = result.stderr.decode()
    assert result.returncode == 1, stderr
    assert stderr.count("Failed to load manifest") == 1, stderr
    assert "KelmError: Failed to load manifest (PytorchStreamReader failed reading zip archive: " \
           "not a ZIP archive)" in stderr


def test_context_manager_holds_the_one_model_and_unloads_it(demo_model, library, reference_wav):
    with kelm.Model(*demo_model, library) as model:
        with pytest.raises(kelm.KelmError, match="^Model already loaded$"):
            kelm.Model(*demo_model, library)
    with pytest.raises(kelm.KelmError, match="^Model is closed$"):
        model.tts(TEXT, reference_wav)
    model.close()
    with kelm.Model(*demo_model, library) as again:
        assert again.tts(TEXT, reference_wav, speed=FAST_SPEED).size > 0
