#!/usr/bin/python3
"""How well the natural voices hide a speaker, and what they cost in words.

    bench/natural_voice_eval.py [--jobs N] [--rows 0,1,...] [--models FOLDER] [--voices FOLDER]

Synthetic speakers (espeak-ng voices and variants, Festival's ked voice, and
Festival's Italian, Finnish, Czech and Russian voices for identification
only) read six test sentences. Each voice row converts every reading offline
through the generated TorchScript model, 40 ms chunk by chunk from zero
states as the live worker feeds it (not through the C++ live path). For each
voice the table gives:

- WER: pocketsphinx's (Debian's pocketsphinx and pocketsphinx-en-us) word
  error rate against the sentences' text, over the English readers; the clean
  line is the same readings unconverted;
- ID: how often a speaker identifier trained on clean readings of six other
  sentences names the reader of a converted test reading (chance is one over
  the enrolled speakers), for MFCC statistics without and with cepstral mean
  normalisation (a diagonal Gaussian mixture per speaker, sklearn);
- EER: the equal error rate of the same identifiers over every (reading,
  enrolled speaker) pair, scores normalised by the mean over the speakers;
- hide: the shipped speaker model's mean similarity between a speaker's clean
  reading and its conversion (what the voice setup calculates).

The goal lines: identified at most 40 %, EER at least 35 %, WER at most 20
points above clean. The last table is the screening's first pick for each
speaker (the lowest similarity) with that speaker's own figures.

flite's voices, Festival's kal and slt voices are kept out on purpose: they
are the held-out check, and nothing here tunes on them.
"""
import argparse
import importlib.machinery
import importlib.util
import json
import math
import multiprocessing
import os
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

os.environ["PYTHONHASHSEED"] = "0"  # the generator re-executes itself otherwise
import torch  # noqa: E402

HERE = Path(__file__).resolve().parent
REPOSITORY = HERE.parent
RATE = 16000

ENGLISH = [("espeak-ng", "en-us+m4"), ("espeak-ng", "en-us+f4"), ("espeak-ng", "en-gb+m6"),
           ("espeak-ng", "en-us+f5"), ("festival", "ked_diphone")]
FOREIGN = [("festival", "lp_diphone"), ("festival", "suo_fi_lj_diphone"), ("festival", "czech_dita"),
           ("festival", "msu_ru_nsh_clunits")]
ENROL = ["A rainbow is a division of white light into many beautiful colours.",
         "These take the shape of a long round arch, with its path high above.",
         "People look, but no one ever finds it at the end.",
         "When the sunlight strikes raindrops in the air, they act as a prism.",
         "The old man sat by the fire and told us about the war.",
         "Please call me back when you get home tonight."]
TEST = ["We walked to the store to buy some bread and milk.",
        "The children played in the park until it was dark.",
        "She opened the window and looked at the garden.",
        "My brother works at the hospital in the city.",
        "Can you tell me where the train station is?",
        "It was a cold morning, so I made a cup of tea."]

GOAL_ID, GOAL_EER, GOAL_WER = 0.40, 0.35, 20.0


def load_generator():
    loader = importlib.machinery.SourceFileLoader("generator", str(REPOSITORY / "scripts/generate-natural-voice"))
    spec = importlib.util.spec_from_loader("generator", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


gen = load_generator()


def speak(reader, text, folder):
    engine, voice = reader
    if engine == "festival":
        spoken = folder / "spoken.wav"
        subprocess.run(["text2wave", "-eval", "(voice_%s)" % voice, "-o", str(spoken)], input=text.encode(),
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        raw = folder / "spoken.f32"
        subprocess.run(["sox", "-V1", str(spoken), "-t", "f32", "-r", str(RATE), "-c", "1", str(raw)], check=True)
        data = raw.read_bytes()
        return torch.tensor(struct.unpack("<%df" % (len(data) // 4), data), dtype=torch.float32)
    return gen.speak(reader, text, folder)


def write_wav(samples, path):
    peak = float(np.abs(samples).max()) or 1.0
    pcm = np.clip(samples / peak * 0.7 * 32767, -32768, 32767).astype("<i2")
    subprocess.run(["sox", "-t", "raw", "-e", "signed", "-b", "16", "-r", str(RATE), "-c", "1", "-", str(path)],
                   input=pcm.tobytes(), check=True)


def recognise(samples, folder):
    wav = folder / "recognise.wav"
    write_wav(samples, wav)
    run = subprocess.run(["pocketsphinx_continuous", "-infile", str(wav), "-logfn", "/dev/null"],
                         capture_output=True, text=True)
    return run.stdout.strip()


def words(text):
    return "".join(c.lower() if c.isalnum() or c == "'" else " " for c in text).split()


def edits(reference, hypothesis):
    d = list(range(len(hypothesis) + 1))
    for i, r in enumerate(reference, 1):
        previous, d[0] = d[0], i
        for j, h in enumerate(hypothesis, 1):
            previous, d[j] = d[j], min(d[j] + 1, d[j - 1] + 1, previous + (r != h))
    return d[len(hypothesis)]


# MFCC front end of the identifiers: 25 ms frames, 10 ms hop, 26 mel bands,
# c1..c19 with deltas, frames within 30 dB of the loudest.
def mel_matrix(bands=26, fft=512, low=100.0, high=7600.0):
    m = lambda f: 2595 * np.log10(1 + f / 700)
    edges = 700 * (10 ** (np.linspace(m(low), m(high), bands + 2) / 2595) - 1)
    hz = np.arange(fft // 2 + 1) * RATE / fft
    f = np.zeros((fft // 2 + 1, bands))
    for b in range(bands):
        l, c, r = edges[b:b + 3]
        f[:, b] = np.clip(np.minimum((hz - l) / (c - l), (r - hz) / (r - c)), 0, None)
    return f


MEL = mel_matrix()
DCT = np.cos(np.pi / 26 * (np.arange(26)[:, None] + 0.5) * np.arange(20)[None, :])


def mfcc(samples, normalise):
    x = np.asarray(samples, dtype=np.float64)
    n = 1 + max(0, (len(x) - 400) // 160)
    frames = np.stack([x[i * 160:i * 160 + 400] for i in range(n)]) * np.hanning(400)
    power = np.abs(np.fft.rfft(frames, 512)) ** 2
    energy = power.sum(1)
    c = np.log(power @ MEL + 1e-10) @ DCT
    c = c[energy > energy.max() * 1e-3, 1:]
    if normalise:
        c = c - c.mean(0)
    delta = np.gradient(c, axis=0) if len(c) > 2 else np.zeros_like(c)
    return np.hstack([c, delta])


def identifiers(enrolment):
    """One Gaussian mixture per speaker and front end."""
    from sklearn.mixture import GaussianMixture
    models = {}
    for normalise in (False, True):
        models[normalise] = []
        for clips in enrolment:
            features = np.vstack([mfcc(c, normalise) for c in clips])
            g = GaussianMixture(16, covariance_type="diag", random_state=0, reg_covar=1e-3, max_iter=200)
            models[normalise].append(g.fit(features))
    return models


def equal_error_rate(targets, others):
    scores = np.concatenate([targets, others])
    labels = np.concatenate([np.ones(len(targets)), np.zeros(len(others))])
    order = np.argsort(-scores, kind="stable")
    labels = labels[order]
    miss = 1 - np.cumsum(labels) / labels.sum()
    false = np.cumsum(1 - labels) / (1 - labels).sum()
    i = np.argmin(np.abs(miss - false))
    return float((miss[i] + false[i]) / 2)


def convert_job(job):
    """All test readings of one speaker through one voice."""
    key, readings = job
    torch.set_num_threads(1)
    with tempfile.TemporaryDirectory() as folder:
        folder = Path(folder)
        kind, value = key[0], key[1]
        out = []
        for audio in readings:
            if kind == "clean":
                out.append(audio)
            elif kind == "sox":
                raw = folder / "in.f32"
                raw.write_bytes(gen.floats(audio))
                shifted = subprocess.run(["sox", "-t", "f32", "-r", str(RATE), "-c", "1", str(raw), "-t", "f32", "-",
                                          "pitch", str(value)], capture_output=True, check=True).stdout
                out.append(torch.tensor(np.frombuffer(shifted, dtype="<f4").copy()))
            else:
                out.append(gen.conversion(MODULE, [value], audio)[0][:audio.numel()])
        return [o.numpy() for o in out]


def recognise_job(job):
    samples, text = job
    with tempfile.TemporaryDirectory() as folder:
        hypothesis = words(recognise(samples, Path(folder)))
    reference = words(text)
    return edits(reference, hypothesis), len(reference)


MODULE = None


def init_worker(model_path):
    global MODULE
    torch.set_num_threads(1)
    MODULE = torch.jit.load(str(model_path))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) - 1))
    parser.add_argument("--rows", help="candidate rows to evaluate (default all)")
    parser.add_argument("--models", type=Path, default=REPOSITORY / "resources/Models")
    parser.add_argument("--voices", type=Path, default=REPOSITORY / "resources/Voices")
    parser.add_argument("--json", type=Path, help="also write the figures here")
    args = parser.parse_args()
    torch.set_num_threads(1)

    rows_data = np.fromfile(args.voices / "voices.f32", dtype="<f4").reshape(-1, gen.nvm.VOICE_SIZE)
    gallery = {v["index"]: v["name"] for v in json.loads((args.voices / "voices.json").read_text())}
    rows = range(len(rows_data)) if not args.rows else [int(r) for r in args.rows.split(",")]
    speaker_model = torch.jit.load(str(args.models / "OmbrelinSpeaker_fp16.mlpackage/model.pt"))

    speakers = ENGLISH + FOREIGN
    with tempfile.TemporaryDirectory() as folder:
        folder = Path(folder)
        enrolment = [[speak(s, t, folder) for t in ENROL] for s in speakers]
        tests = [[speak(s, t, folder) for t in TEST] for s in speakers]

    def pitch_only(semitones):
        row = [0.0] * gen.nvm.VOICE_SIZE
        row[0], row[1] = 2 ** (semitones / 12), 1.0
        return row

    voices = [("clean", ("clean", None)), ("sox pitch +4 st", ("sox", 400)),
              ("pitch-only +3 st", ("row", pitch_only(3))), ("pitch-only -3 st", ("row", pitch_only(-3)))]
    for r in rows:
        label = "x%d" % r + (" %s" % gallery[r] if r in gallery else "")
        voices.append((label, ("row", rows_data[r].tolist(), r)))

    jobs = [((v[1][0], v[1][1]), tests[s]) for v in voices for s in range(len(speakers))]
    with multiprocessing.Pool(args.jobs, initializer=init_worker,
                              initargs=(args.models / "OmbrelinVC_40ms_fp32.mlpackage/model.pt",)) as pool:
        converted = pool.map(convert_job, jobs, chunksize=1)
        english = len(ENGLISH)
        wer_jobs = []
        for vi in range(len(voices)):
            for s in range(english):
                for t, text in enumerate(TEST):
                    wer_jobs.append((converted[vi * len(speakers) + s][t], text))
        wer = pool.map(recognise_job, wer_jobs, chunksize=4)
    models = identifiers(enrolment)

    clean_embeddings = [gen.embedding(speaker_model, torch.cat(tests[s])) for s in range(len(speakers))]
    results = []
    per_speaker = {}
    for vi, (label, _) in enumerate(voices):
        errors = sum(e for e, _ in wer[vi * english * len(TEST):(vi + 1) * english * len(TEST)])
        total = sum(n for _, n in wer[vi * english * len(TEST):(vi + 1) * english * len(TEST)])
        figures = {"voice": label, "wer": 100.0 * errors / total}
        for normalise in (False, True):
            hits, targets, others = 0, [], []
            speaker_hits, named = [], []
            for s in range(len(speakers)):
                sh = 0
                named.append([])
                for clip in converted[vi * len(speakers) + s]:
                    f = mfcc(clip, normalise)
                    scores = np.array([m.score(f) for m in models[normalise]])
                    scores -= scores.mean()
                    named[s].append(int(np.argmax(scores)))
                    hit = int(named[s][-1] == s)
                    hits += hit
                    sh += hit
                    targets.append(scores[s])
                    others.extend(np.delete(scores, s))
                speaker_hits.append(sh / len(TEST))
            tag = "cmn" if normalise else "raw"
            figures["id_" + tag] = 100.0 * hits / (len(speakers) * len(TEST))
            figures["eer_" + tag] = 100.0 * equal_error_rate(np.array(targets), np.array(others))
            figures["speaker_id_" + tag] = speaker_hits
            figures["named_" + tag] = named
        hides = []
        for s in range(len(speakers)):
            e = gen.embedding(speaker_model, torch.tensor(np.concatenate(converted[vi * len(speakers) + s])))
            hides.append(float(e @ clean_embeddings[s]))
        figures["hide"] = float(np.mean(hides))
        figures["speaker_hide"] = hides
        results.append(figures)

    clean_wer = results[0]["wer"]
    chance = 100.0 / len(speakers)
    print("Natural voices: %d speakers enrolled (%d English readers for words), %d enrolment and %d test sentences "
          "each; %d readings per voice for identification, %d for words; chance of identification %.1f %%."
          % (len(speakers), english, len(ENROL), len(TEST), len(speakers) * len(TEST), english * len(TEST), chance))
    print("Goal: ID <= %.0f %%, EER >= %.0f %%, WER <= clean + %.0f = %.1f %%." % (
        100 * GOAL_ID, 100 * GOAL_EER, GOAL_WER, clean_wer + GOAL_WER))
    print()
    header = "%-22s %6s %7s %7s %8s %8s %6s  %s" % ("voice", "WER %", "ID raw", "ID cmn", "EER raw", "EER cmn",
                                                    "hide", "goal")
    print(header)
    print("-" * len(header))
    for f in results:
        met = (max(f["id_raw"], f["id_cmn"]) <= 100 * GOAL_ID and min(f["eer_raw"], f["eer_cmn"]) >= 100 * GOAL_EER
               and f["wer"] <= clean_wer + GOAL_WER)
        f["goal"] = met
        print("%-22s %6.1f %7.0f %7.0f %8.1f %8.1f %6.2f  %s" % (
            f["voice"], f["wer"], f["id_raw"], f["id_cmn"], f["eer_raw"], f["eer_cmn"], f["hide"],
            "met" if met else "-"))

    print()
    print("Screening's first pick (lowest similarity among the candidates) per speaker:")
    candidates = [i for i, v in enumerate(voices) if v[1][0] == "row" and len(v[1]) == 3]
    for s, speaker in enumerate(speakers):
        best = min(candidates, key=lambda i: results[i]["speaker_hide"][s])
        f = results[best]
        print("  %-28s %-18s hide %5.2f  ID raw %3.0f %%  ID cmn %3.0f %%" % (
            "%s %s" % speaker, f["voice"], f["speaker_hide"][s], 100 * f["speaker_id_raw"][s],
            100 * f["speaker_id_cmn"][s]))
    if args.json:
        args.json.write_text(json.dumps(results, indent=1))


if __name__ == "__main__":
    main()
