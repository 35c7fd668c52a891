"""The Python package: where it finds the library, and how it reports a library
that cannot be opened."""
import sys
import types

import pytest

import kelm
from kelm import _library

NAME = _library.LIBRARY_NAME


@pytest.fixture
def places(tmp_path, monkeypatch):
    """A library file in each place the package searches, and no $KELM_LIBRARY."""
    found = {}
    for place in ("explicit", "environment", "installed", "build", "system"):
        (tmp_path / place).mkdir()
        found[place] = tmp_path / place / NAME
        found[place].touch()
    monkeypatch.delenv(_library.LIBRARY_ENV, raising=False)
    monkeypatch.setenv(_library.BUILD_DIR_ENV, str(tmp_path / "build"))
    monkeypatch.setattr(_library, "SYSTEM_LIBRARY_DIRS", [tmp_path / "elsewhere", tmp_path / "system"])
    return found


def install_location(monkeypatch, library):
    # What the install writes next to the package: the library's path relative to it.
    relative = types.SimpleNamespace(LIBRARY_RELATIVE_PATH=str(library))
    monkeypatch.setitem(sys.modules, "kelm._install_location", relative)


SEARCH_CASES = [
    # present places, explicit argument given, the place that must win
    (["explicit", "environment", "installed", "build", "system"], True, "explicit"),
    (["environment", "installed", "build", "system"], False, "environment"),
    (["installed", "build", "system"], False, "installed"),
    (["build", "system"], False, "build"),
    (["system"], False, "system"),  # where cmake --install put it, for a pip-installed package
    ([], False, None),
]


@pytest.mark.parametrize("present,explicit,winner", SEARCH_CASES)
def test_library_search_order(places, monkeypatch, present, explicit, winner):
    for place, path in places.items():
        if place not in present:
            path.unlink()
    if "environment" in present:
        monkeypatch.setenv(_library.LIBRARY_ENV, str(places["environment"]))
    if "installed" in present:
        install_location(monkeypatch, places["installed"])
    found = kelm.find_library(places["explicit"] if explicit else None)
    assert found == (str(places[winner]) if winner else NAME)


def test_an_explicit_choice_is_not_replaced_by_a_search(places, monkeypatch):
    missing = places["explicit"].with_name("elsewhere.so")
    monkeypatch.setenv(_library.LIBRARY_ENV, str(missing))
    assert kelm.find_library() == str(missing)


def test_a_file_that_is_no_library_raises_kelm_error(tmp_path):
    not_a_library = tmp_path / NAME
    not_a_library.write_text("not an ELF file")
    with pytest.raises(kelm.KelmError, match=str(not_a_library)):
        kelm.load_library(not_a_library)


@pytest.mark.parametrize("threads, error, message", [
    (2, None, None),
    (0, kelm.KelmError, r"^Invalid thread count: 0 \(from 1 to 1024\)$"),
    ("2", TypeError, "threads must be an int"),
], ids=["two", "zero", "text"])
def test_the_thread_setting(library, threads, error, message):
    if error is None:
        kelm.set_threads(threads, library)
    else:
        with pytest.raises(error, match=message):
            kelm.set_threads(threads, library)
