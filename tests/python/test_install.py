"""The installed package: a plain C host builds against it with CMake's
find_package and with pkg-config, installed programs find the installed library,
and the installed Python package loads it."""
import os
import re
import shutil
import subprocess

import pytest

from archive_reader import read_manifest
from conftest import BUILD_DIR, FAST_SPEED, PYTHON, SOURCE_DIR, TEXT

C_HOST_SOURCE = SOURCE_DIR / "examples" / "c_host"
C_STREAM_SOURCE = SOURCE_DIR / "examples" / "c_stream"
# The header must compile as strict ISO C without a single warning.
STRICT_C_FLAGS = ["-std=c99", "-pedantic-errors", "-Wall", "-Wextra", "-Werror"]
PYTHON_DIR = "lib/python3/dist-packages"
LIBDIR = "lib"  # CMake's library folder for a prefix other than /usr


def clean_environment(**extra):
    """The environment without anything that would point at the build tree."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("LD_LIBRARY_PATH", "KELM_LIBRARY", "KELM_BUILD_DIR", "PYTHONPATH")}
    env.update(extra)
    return env


def run(command, **kwargs):
    result = subprocess.run([str(c) for c in command], capture_output=True, text=True,
                            check=False, **kwargs)
    assert result.returncode == 0, f"{command}\n{result.stdout}\n{result.stderr}"
    return result


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    prefix = tmp_path_factory.mktemp("prefix")
    run(["cmake", "--install", BUILD_DIR, "--prefix", prefix])
    return prefix


def build_with_cmake(prefix, folder):
    run(["cmake", "-S", C_HOST_SOURCE, "-B", folder, f"-DCMAKE_PREFIX_PATH={prefix}",
         "-DCMAKE_C_FLAGS=" + " ".join(STRICT_C_FLAGS[1:])], env=clean_environment())
    run(["cmake", "--build", folder], env=clean_environment())
    return folder / "kelm-c-host"


def build_with_pkg_config(prefix, folder):
    env = clean_environment(PKG_CONFIG_PATH=str(prefix / LIBDIR / "pkgconfig"))
    flags = run(["pkg-config", "--cflags", "--libs", "velunor-kelm"], env=env).stdout.split()
    libdir = run(["pkg-config", "--variable=libdir", "velunor-kelm"], env=env).stdout.strip()
    program = folder / "kelm-c-host"
    run(["cc", *STRICT_C_FLAGS, C_HOST_SOURCE / "main.c", *flags, f"-Wl,-rpath,{libdir}",
         "-o", program], env=env)
    return program


@pytest.mark.parametrize("build", [build_with_cmake, build_with_pkg_config],
                         ids=["find_package", "pkg-config"])
def test_c_host_speaks_through_the_installed_library(prefix, tmp_path, demo_model,
                                                     reference_wav, build):
    archive, vocab = demo_model
    program = build(prefix, tmp_path)
    output = run([program, archive, vocab, reference_wav, TEXT, FAST_SPEED],
                 env=clean_environment()).stdout
    assert f"archive tensors: {len(read_manifest(archive))}\n" in output
    assert int(re.search(r"^samples: (\d+) at 24000 Hz$", output, re.M).group(1)) > 0
    assert "last error: Bad args\n" in output


def test_c_stream_example_streams_pcm_through_the_installed_library(prefix, tmp_path, demo_model,
                                                                   reference_wav):
    env = clean_environment(PKG_CONFIG_PATH=str(prefix / LIBDIR / "pkgconfig"))
    flags = run(["pkg-config", "--cflags", "--libs", "velunor-kelm"], env=env).stdout.split()
    program = tmp_path / "kelm-c-stream"
    run(["cc", *STRICT_C_FLAGS, C_STREAM_SOURCE / "stream.c", *flags,
         f"-Wl,-rpath,{prefix / LIBDIR}", "-o", program], env=env)
    result = subprocess.run([str(program), *demo_model, str(reference_wav), TEXT, str(FAST_SPEED)],
                            capture_output=True, check=False, env=clean_environment())
    assert result.returncode == 0, result.stderr.decode()
    summary = re.search(rb"streamed: (\d+) chunks, (\d+) samples at 24000 Hz", result.stderr)
    assert summary, result.stderr.decode()
    assert int(summary.group(1)) >= 1
    assert len(result.stdout) == 2 * int(summary.group(2)) > 0


@pytest.mark.parametrize("program", ["kelm-tts", "kelm-server", "kelm-quantize", "kelm-make-model",
                                     "convert_checkpoint.py", "make_demo_vocab.py"])
def test_installed_programs_run_from_the_prefix(prefix, program):
    result = run([prefix / "bin" / program, "--help"], env=clean_environment(), cwd=prefix)
    assert "usage" in (result.stdout + result.stderr).lower()


def test_installed_python_package_finds_the_installed_library(prefix, demo_model):
    script = ("import kelm, sys; print(kelm.find_library()); "
              "print(kelm.archive_tensor_count(sys.argv[1]))")
    result = run([PYTHON, "-c", script, demo_model[0]], cwd=prefix,
                 env=clean_environment(PYTHONPATH=str(prefix / PYTHON_DIR)))
    found, count = result.stdout.split()
    assert os.path.realpath(found) == str(prefix / LIBDIR / "libvelunor-kelm-v2.so")
    assert int(count) == len(read_manifest(demo_model[0]))


def test_pip_installs_the_package_that_takes_the_library_from_kelm_library(prefix, tmp_path):
    # A copy, so that the build leaves nothing in the source tree; no network: the
    # system's setuptools builds it, and numpy is declared, not fetched.
    shutil.copytree(SOURCE_DIR / "python", tmp_path / "source",
                    ignore=shutil.ignore_patterns("__pycache__"))
    run([PYTHON, "-m", "pip", "install", "--quiet", "--no-build-isolation", "--no-deps",
         "--target", tmp_path / "site", tmp_path / "source"], env=clean_environment())
    library = prefix / LIBDIR / "libvelunor-kelm-v2.so"
    script = ("import importlib.metadata as m, kelm; kelm.set_threads(2); "
              "print(kelm.find_library(), m.requires('velunor-kelm'))")
    result = run([PYTHON, "-c", script], cwd=tmp_path,
                 env=clean_environment(PYTHONPATH=str(tmp_path / "site"), KELM_LIBRARY=str(library)))
    assert result.stdout.strip() == f"{library} ['numpy']"
