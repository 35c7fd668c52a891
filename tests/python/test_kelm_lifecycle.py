"""Loading and unloading through kelm.Model: failures leave no model behind, the
context manager unloads, and a closed model refuses to speak."""
import pytest

import kelm
from conftest import FAST_SPEED, TEXT


@pytest.mark.parametrize("broken", ["archive", "vocab"])
def test_failed_load_raises_the_library_text_and_leaves_no_model(
        demo_model, library, tmp_path, broken):
    archive, vocab = demo_model
    missing = str(tmp_path / "missing")
    expected = {"archive": "Failed to load manifest", "vocab": "Failed to load tokenizer"}
    with pytest.raises(kelm.KelmError, match=f"^{expected[broken]}$"):
        kelm.Model(missing if broken == "archive" else archive,
                   missing if broken == "vocab" else vocab, library)
    with kelm.Model(archive, vocab, library):
        pass


def test_context_manager_holds_the_one_model_and_unloads_it(demo_model, library, reference_wav):
    with kelm.Model(*demo_model, library) as model:
        with pytest.raises(kelm.KelmError, match="^Model already loaded$"):
            kelm.Model(*demo_model, library)
    with pytest.raises(kelm.KelmError, match="^Model is closed$"):
        model.tts(TEXT, reference_wav)
    model.close()
    with kelm.Model(*demo_model, library) as again:
        assert again.tts(TEXT, reference_wav, speed=FAST_SPEED).size > 0
