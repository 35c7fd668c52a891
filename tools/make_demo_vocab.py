#!/usr/bin/python3
"""Writes the demo tokenizer vocabulary: special tokens, language tags,
characters (with common accented letters) and BPE merges learned from our own
sample text. Every id stays below the decoder's 6681 text rows."""
import argparse
import collections
import json

TEXT_ROWS = 6681
SPECIAL = ["[STOP]", "[UNK]", "[SPACE]"]
LANGUAGES = ["en", "es", "fr", "de", "it", "pt", "pl", "tr", "ru", "nl", "cs", "ar",
             "zh-cn", "hu", "ko", "ja", "hi"]
LETTERS = "abcdefghijklmnopqrstuvwxyz"
ACCENTED = "àáâãäåæçèéêëìíîïñòóôõöøùúûüýÿßœ"
DIGITS = "0123456789"
# Characters a JSON string could only hold escaped are left out: the tokenizer
# reads its file without decoding escapes.
PUNCTUATION = ".,;:!?'-()&%/+=*@#$<>_~|"

SAMPLE_TEXT = """
the quick brown fox jumps over the lazy dog while the weather is changing.
this library speaks any text in the voice of a short reference recording.
a host program loads the model once and then asks for speech as often as it likes.
every stage prints a short line so that the developer can see where the time goes.
we write our own tests, our own tools and our own sample sentences for the demo.
good morning, how are you today? i am fine, thank you, and the train is on time.
numbers such as one, two, three and four are spoken as words in this sentence.
la voix de la machine parle clairement et la musique joue doucement dans la nuit.
el tren de la mañana llega temprano y la ciudad despierta con el sol de invierno.
der schnelle braune fuchs springt über den faulen hund und läuft in den wald.
il treno parte alle otto e la città è ancora tranquilla sotto la pioggia leggera.
o menino lê um livro na praça enquanto a mãe compra pão e café na padaria.
"""


def learn_merges(words, count):
    """Greedy BPE over word symbol sequences: the most frequent adjacent pair
    (ties broken by first appearance) is merged, `count` times."""
    sequences = collections.Counter(tuple(word) for word in words)
    merges = []
    for _ in range(count):
        pairs = collections.Counter()
        for symbols, freq in sequences.items():
            for pair in zip(symbols, symbols[1:]):
                pairs[pair] += freq
        if not pairs:
            break
        best, freq = max(pairs.items(), key=lambda item: item[1])
        if freq < 2:
            break
        merges.append(best)
        merged = collections.Counter()
        for symbols, f in sequences.items():
            out, i = [], 0
            while i < len(symbols):
                if i + 1 < len(symbols) and (symbols[i], symbols[i + 1]) == best:
                    out.append(symbols[i] + symbols[i + 1])
                    i += 2
                else:
                    out.append(symbols[i])
                    i += 1
            merged[tuple(out)] += f
        sequences = merged
    return merges


def build_vocab(merge_count):
    tokens = list(SPECIAL) + ["[%s]" % lang for lang in LANGUAGES]
    tokens += list(LETTERS + ACCENTED + ACCENTED.upper() + DIGITS + PUNCTUATION)
    words = [w for w in SAMPLE_TEXT.split() if w]
    merges = learn_merges(words, merge_count)
    for left, right in merges:
        if left + right not in tokens:
            tokens.append(left + right)
    seen = set()
    vocab = {}
    for token in tokens:
        if token not in seen:
            seen.add(token)
            vocab[token] = len(vocab)
    assert len(vocab) <= TEXT_ROWS
    return vocab, ["%s %s" % pair for pair in merges]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("output", help="vocabulary JSON file to write")
    parser.add_argument("--merges", type=int, default=600, help="number of merges to learn")
    args = parser.parse_args()
    vocab, merges = build_vocab(args.merges)
    document = {"version": "1.0", "model": {"type": "BPE", "vocab": vocab, "merges": merges}}
    with open(args.output, "w", encoding="utf-8") as out:
        json.dump(document, out, ensure_ascii=False, indent=1)
        out.write("\n")
    print("wrote %s: %d tokens, %d merges" % (args.output, len(vocab), len(merges)))


if __name__ == "__main__":
    main()
