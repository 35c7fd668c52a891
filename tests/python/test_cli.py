"""kelm-tts as a user runs it: checked options, audio only on standard output,
streamed WAV and raw PCM, voices saved and reused, and interrupts."""
import io
import os
import pty
import re
import signal
import subprocess
import time
import wave

import numpy
import pytest
import torch

from audio_decoding import decode, probe
from conftest import BUILD_DIR, CONVERTER, FAST_SPEED, PYTHON, STREAM_SPEED, TEXT

CLI = BUILD_DIR / "tools" / "kelm-tts"


def run(*args, stdin=None):
    return subprocess.run([str(CLI), *map(str, args)], capture_output=True, input=stdin,
                          check=False, timeout=300)


@pytest.fixture(scope="module")
def model_args(demo_model):
    archive, vocab = demo_model
    return ["-m", archive, "--vocab", vocab]


@pytest.mark.parametrize("args, message", [
    (["--speed", "abc"], "--speed takes a number above 0, up to 602, not 'abc'"),
    (["--speed=0"], "--speed takes a number above 0"),
    (["--rate", "5"], "--rate takes a number from 0.25 to 4, not '5'"),
    (["--rate=nan"], "--rate takes a number from 0.25 to 4"),
    (["--threads", "abc"], "--threads takes a whole number from 1 to"),
    (["--threads", "100000"], "--threads takes a whole number from 1 to"),
    (["--seed", "abc"], "--seed takes a whole number from 0 to 18446744073709551615"),
    (["--seed", "18446744073709551616"], "--seed takes a whole number"),
    (["--seed=-1"], "--seed takes a whole number"),
    (["--bogus"], "unknown option --bogus (an argument starting with '-' goes after --)"),
    (["--quiet=yes"], "--quiet takes no value"),
], ids=lambda v: v if isinstance(v, str) else " ".join(v))
def test_bad_numbers_and_options_are_usage_errors(args, message):
    result = run("-m", "m.kelm", "--vocab", "v.json", "-r", "r.wav", "-o", "out.wav", *args, TEXT)
    assert result.returncode == 2, result.stderr
    assert message in result.stderr.decode()
    assert "Try 'kelm-tts --help'" in result.stderr.decode()
    assert result.stdout == b""


@pytest.mark.parametrize("args, message", [
    ([], "-m and --vocab are required"),
    (["-m", "m", "--vocab", "v", "-o", "o.wav"], "give either -r REF.wav or --voice FILE"),
    (["-m", "m", "--vocab", "v", "-r", "r.wav"], "give -o OUT.wav, -o - or --raw"),
    (["-m", "m", "--vocab", "v", "-r", "r.wav", "-o", "out.m4a"],
     "-o out.m4a: name the file with one of .wav .mp3 .opus .ogg .aac .flac"),
    (["-m", "m", "--vocab", "v", "-r", "r.wav", "-o", "out.mp3", "--format", "mp3"],
     "--format is for '-o -'"),
    (["-m", "m", "--vocab", "v", "-r", "r.wav", "-o", "-", "--format", "ogg"], "unknown --format 'ogg'"),
    (["-m", "m", "--vocab", "v", "-r", "r.wav", "--raw", "-o", "o.wav"], "--raw writes to standard output"),
    (["-m", "m", "--vocab", "v", "--voice", "x", "--save-voice", "y"], "--save-voice needs -r"),
    (["-m", "m", "--vocab", "v", "-r", "r.wav", "-o", "a.wav", "--output=b.wav"],
     "--output b.wav: the output is already a.wav (give one -o)"),
], ids=["nothing", "no voice", "no output", "unknown extension", "format with a file",
        "unknown format", "raw and -o", "save without -r", "two outputs"])
def test_missing_or_conflicting_options_are_usage_errors(args, message):
    result = run(*args, TEXT)
    assert result.returncode == 2
    assert message in result.stderr.decode()


def test_an_option_without_its_value_is_a_usage_error():
    result = run("-m", "m.kelm", "--vocab")
    assert result.returncode == 2
    assert "missing value for --vocab" in result.stderr.decode()


def test_help_and_version_go_to_standard_output():
    help_text = run("--help").stdout.decode()
    assert "--rate X" in help_text and "--speed X" in help_text and "--raw" in help_text
    assert run("--version").stdout.decode().startswith("kelm-tts 2.")


def test_an_unwritable_output_fails_before_loading(model_args, reference_wav):
    started = time.monotonic()
    result = run(*model_args, "-r", reference_wav, "-o", "/nonexistent/dir/out.wav", TEXT)
    assert result.returncode == 1
    assert "cannot write /nonexistent/dir/out.wav" in result.stderr.decode()
    assert b"[kelm] Loading" not in result.stderr
    assert time.monotonic() - started < 10


@pytest.mark.parametrize("change, status, message", [
    ({"-m": "/nonexistent.kelm"}, 1,
     "loading failed: Failed to load manifest (/nonexistent.kelm: No such file or directory)"),
    ({"-r": "not-a-wav"}, 1, "not a readable audio file"),  # a file of the test's folder
    ({"-l": "xx"}, 2, "unknown language 'xx'"),
    ({"--speed": "602"}, 1, "Too few codes"),  # a budget of one code
], ids=["missing model", "unreadable reference", "unknown language", "too few codes"])
def test_a_run_that_fails_before_any_audio_keeps_the_existing_output(
        model_args, reference_wav, tmp_path, change, status, message):
    (tmp_path / "not-a-wav").write_bytes(b"not a recording")
    out = tmp_path / "keep.wav"
    out.write_bytes(b"RIFF the previous take")
    change = {k: str(tmp_path / v) if k == "-r" else v for k, v in change.items()}
    options = {**dict(zip(model_args[::2], model_args[1::2])), "-r": reference_wav, **change}
    result = run(*(v for pair in options.items() for v in pair), "-o", out, TEXT)
    assert result.returncode == status, result.stderr
    # Said once, by the program, with its cause; not again as a library line.
    assert result.stderr.decode().count(message) == 1, result.stderr
    assert b"[kelm]" not in result.stderr
    assert out.read_bytes() == b"RIFF the previous take"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["keep.wav", "not-a-wav"]


def test_languages_are_listed_and_checked(model_args, reference_wav, tmp_path):
    listed = run(*model_args, "--list-languages")
    assert listed.returncode == 0
    languages = listed.stdout.decode().split()
    assert "en" in languages and "zh-cn" in languages
    result = run(*model_args, "-r", reference_wav, "-o", tmp_path / "x.wav", "-l", "xx", TEXT)
    assert result.returncode == 2
    assert "unknown language 'xx' (the model knows: " in result.stderr.decode()
    # Codes in any case: EN passes every check and reaches the decoder (one code: too few).
    upper = run(*model_args, "-r", reference_wav, "-o", tmp_path / "x.wav", "-l", "EN",
                "--speed", "602", TEXT)
    assert upper.returncode == 1 and "Too few codes" in upper.stderr.decode(), upper.stderr


def wav_frames(data):
    with wave.open(io.BytesIO(data)) as w:
        assert (w.getnchannels(), w.getsampwidth(), w.getframerate()) == (1, 2, 24000)
        return w.readframes(1 << 30)


def test_wav_and_raw_on_standard_output_carry_the_same_samples(model_args, reference_wav):
    common = [*model_args, "-r", reference_wav, "--seed", "7", "--speed", FAST_SPEED, "-q"]
    wav = run(*common, "-o", "-", "--", "-starts with a dash")
    raw = run(*common, "--raw", "--", "-starts with a dash")
    assert wav.returncode == 0 and raw.returncode == 0, wav.stderr + raw.stderr
    assert len(raw.stdout) > 0
    assert wav_frames(wav.stdout) == raw.stdout
    assert wav.stderr == b"" and raw.stderr == b""  # quiet: errors only


@pytest.mark.parametrize("level, library_lines", [([], False), (["-v"], True)],
                         ids=["normal", "verbose"])
def test_output_levels_away_from_a_terminal(model_args, reference_wav, level, library_lines):
    result = run(*model_args, "-r", reference_wav, "--speed", FAST_SPEED, *level, "-o", "-", TEXT)
    assert result.returncode == 0, result.stderr
    lines = result.stderr.decode().splitlines()
    assert re.fullmatch(r"standard output: \d+\.\d\d s of audio synthesised in \S+ s", lines[-1])
    assert ("[kelm] Loading weights from " in result.stderr.decode()) == library_lines
    assert library_lines or len(lines) == 1


def on_a_terminal(*args):
    """Runs kelm-tts with standard error on a pseudo-terminal: (status, what it showed)."""
    terminal, program_side = pty.openpty()
    process = subprocess.Popen([str(CLI), *map(str, args)], stdout=subprocess.DEVNULL,
                               stderr=program_side)
    os.close(program_side)
    shown = b""
    try:
        while chunk := os.read(terminal, 4096):
            shown += chunk
    except OSError:  # the program closed its side
        pass
    os.close(terminal)
    return process.wait(timeout=300), shown.decode()


def test_a_terminal_sees_the_pieces_and_the_time_left(model_args, reference_wav, tmp_path):
    out = tmp_path / "two.wav"
    status, shown = on_a_terminal(*model_args, "-r", reference_wav, "--seed", "5",
                                  "--speed", FAST_SPEED, "-o", out,
                                  "A first paragraph.\n\nA second one.")
    assert status == 0, shown
    lines = re.split(r"[\r\n]+", shown.strip())
    progress = r"kelm-tts: piece {}/2, \d+\.\d\d s of audio, \d+\.\d\d x real time, {} *"
    assert re.fullmatch(progress.format(1, "estimating the time left"), lines[0]), lines
    assert any(re.fullmatch(progress.format(2, r"about \d+ s left"), line) for line in lines), lines
    assert re.fullmatch(rf"{re.escape(str(out))}: \d+\.\d\d s of audio synthesised in \S+ s, "
                        r"2 pieces", lines[-1]), lines


def test_the_format_follows_the_file_extension_or_format(model_args, reference_wav, tmp_path):
    common = [*model_args, "-r", reference_wav, "--seed", "8", "--speed", FAST_SPEED, "-q"]
    raw = run(*common, "--raw", TEXT)
    flac = tmp_path / "out.FLAC"
    to_file = run(*common, "-o", flac, TEXT)
    mp3 = run(*common, "-o", "-", "--format", "mp3", TEXT)
    assert raw.returncode == 0 and to_file.returncode == 0 and mp3.returncode == 0, \
        raw.stderr + to_file.stderr + mp3.stderr
    assert probe(flac.read_bytes()) == ("flac", 24000, 1)
    assert numpy.array_equal(decode(flac.read_bytes()), numpy.frombuffer(raw.stdout, "<i2"))
    assert probe(mp3.stdout) == ("mp3", 24000, 1)


def test_streamed_output_arrives_before_the_process_ends(model_args, reference_wav):
    process = subprocess.Popen([str(CLI), *model_args, "-r", reference_wav, "--seed", "2",
                                "--speed", str(STREAM_SPEED), "--raw", "-q", TEXT],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    first = process.stdout.read(2)
    still_running = process.poll() is None
    rest = process.stdout.read()
    process.wait(timeout=300)
    assert process.returncode == 0, process.stderr.read()
    assert len(first) == 2 and len(rest) > 0
    assert still_running, "the first samples came only when the whole speech was done"


def test_a_saved_voice_speaks_as_its_reference(model_args, reference_wav, tmp_path):
    voice = tmp_path / "speaker.kelmvoice"
    saved = run(*model_args, "-r", reference_wav, "--save-voice", voice)
    assert saved.returncode == 0, saved.stderr
    assert voice.is_file()
    common = [*model_args, "--seed", "11", "--speed", FAST_SPEED, "-q", "--raw", TEXT]
    from_reference = run(*common, "-r", reference_wav)
    from_voice = run(*common, "--voice", voice)
    assert from_reference.returncode == 0 and from_voice.returncode == 0
    assert from_voice.stdout == from_reference.stdout


def test_text_from_a_file_and_white_space_only(model_args, reference_wav, tmp_path):
    text_file = tmp_path / "text.txt"
    text_file.write_text(TEXT)
    out = tmp_path / "from_file.wav"
    result = run(*model_args, "-r", reference_wav, "--speed", FAST_SPEED, "-q", "-f", text_file,
                 "-o", out)
    assert result.returncode == 0, result.stderr
    with wave.open(str(out)) as w:
        assert w.getnframes() > 0
    blank = run(*model_args, "-r", reference_wav, "-o", tmp_path / "blank.wav", stdin=b" \n\t")
    assert blank.returncode == 2
    assert "no text to speak" in blank.stderr.decode()
    text_file.write_bytes(b"Hi \xff there.")
    invalid = run(*model_args, "-r", reference_wav, "-f", text_file, "-o", tmp_path / "bad.wav")
    assert invalid.returncode == 1
    assert "kelm-tts: Invalid UTF-8 at byte 3" in invalid.stderr.decode()
    missing = run(*model_args, "-r", reference_wav, "-f", tmp_path / "none.txt", "-o", out)
    assert f"cannot read {tmp_path / 'none.txt'}: No such file or directory" in missing.stderr.decode()


@pytest.mark.parametrize("sent, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)],
                         ids=["SIGINT", "SIGTERM"])
def test_an_interrupt_leaves_a_valid_wav_of_what_was_spoken(model_args, reference_wav, tmp_path,
                                                            sent, status):
    out = tmp_path / "interrupted.wav"
    process = subprocess.Popen([str(CLI), *model_args, "-r", reference_wav, "--seed", "4",
                                "--speed", "1", "-q", "-o", str(out), TEXT],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # The speech goes into a hidden file beside the output until the run ends.
    spoken = lambda: [p for p in tmp_path.iterdir() if p.stat().st_size > 44]
    deadline = time.monotonic() + 240
    while not spoken() and time.monotonic() < deadline:
        assert process.poll() is None, process.stderr.read()
        time.sleep(0.05)
    assert not out.exists()
    process.send_signal(sent)
    process.wait(timeout=120)
    assert process.returncode == status, process.stderr.read()
    with wave.open(str(out)) as w:
        frames = w.getnframes()
        assert frames > 0
        assert len(w.readframes(frames)) == 2 * frames
    assert os.path.getsize(out) == 44 + 2 * frames
    assert [p.name for p in tmp_path.iterdir()] == [out.name]


BLAS_ROOT = "/usr/lib/x86_64-linux-gnu"


@pytest.mark.parametrize("build, line", [
    ("blas", "[kelm] WARN: matrix products run on the reference BLAS"),
    ("openblas-pthread", "[kelm] BLAS: OpenBLAS with its own thread pool"),
    ("openblas-openmp", None),
])
def test_the_blas_build_is_checked_at_load(model_args, tmp_path, build, line):
    library = os.path.join(BLAS_ROOT, build, "libblas.so.3")
    if not os.path.exists(library):
        pytest.skip(f"{build} is not installed")
    # Found through links, as the system's alternatives do.
    for name in ("libblas.so.3", "liblapack.so.3", "libopenblas.so.0"):
        if os.path.exists(os.path.join(BLAS_ROOT, build, name)):
            (tmp_path / name).symlink_to(os.path.join(BLAS_ROOT, build, name))
    result = subprocess.run([str(CLI), *model_args, "--list-languages", "-v"], capture_output=True,
                            check=False, timeout=120,
                            env={**os.environ, "LD_LIBRARY_PATH": str(tmp_path)})
    assert result.returncode == 0, result.stderr
    log = result.stderr.decode()
    if line:
        assert line in log
    else:
        assert "BLAS" not in log


def test_an_archive_that_lacks_weights_warns_and_strict_refuses(demo_model, tmp_path):
    torch.save({"mel_stats": torch.ones(80)}, tmp_path / "partial.pt")
    archive = tmp_path / "partial.kelm"
    converted = subprocess.run([PYTHON, str(CONVERTER), str(tmp_path / "partial.pt"), str(archive),
                                "--allow-missing"], capture_output=True, check=False)
    assert converted.returncode == 0, converted.stderr
    partial = ["-m", archive, "--vocab", demo_model[1], "--list-languages"]
    warned = run(*partial)
    assert warned.returncode == 0
    assert re.search(rb"kelm-tts: warning: the archive lacks (\d+) of \1 weights: the speech "
                     rb"will be noise", warned.stderr), warned.stderr
    refused = run(*partial, "--strict")
    assert refused.returncode == 1
    assert b"weights: the speech will be noise (--strict)" in refused.stderr
