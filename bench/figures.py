#!/usr/bin/python3
"""Draws the README's pictures from generated signals and korvane's own runs.

usage: bench/figures.py [korvane] [output folder]     (defaults: build/bin/korvane, doc)

Needs numpy, soundfile and matplotlib (Debian: python3-numpy python3-soundfile python3-matplotlib).
Not part of make check.
"""
import os
import subprocess
import sys
import tempfile

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import soundfile as sf  # noqa: E402

RATE = 44100


def korvane(program, *args):
    subprocess.run([program, "-quiet", *args], check=True)


def clicks(seconds=2.0):
    """A burst every 0.5 s from 0.25 s on: full level within one sample, 15 ms decay."""
    t = np.arange(int(seconds * RATE)) / RATE
    x = np.zeros_like(t)
    rng = np.random.default_rng(7)
    for start in np.arange(0.25, seconds, 0.5):
        n = np.arange(int(0.18 * RATE))
        tt = n / RATE
        burst = sum(np.cos(2 * np.pi * f * tt) for f in (800, 2100, 4700)) + 0.3 * rng.standard_normal(len(n))
        i = int(round(start * RATE))
        x[i:i + len(n)] += 0.2 * np.exp(-tt / 0.015) * burst[: len(x) - i]
    return x


def vowel(seconds=2.0, f0=130.0):
    """Harmonics of f0 through three resonances (730, 1090, 2440 Hz), 1/k source slope."""
    t = np.arange(int(seconds * RATE)) / RATE
    x = np.zeros_like(t)
    for k in range(1, int(8000 / f0)):
        f = k * f0
        gain = sum(1.0 / (1.0 + ((f - F) / B) ** 2) for F, B in ((730, 80), (1090, 90), (2440, 120)))
        x += gain / k * np.sin(2 * np.pi * f * t)
    return 0.3 * x / np.max(np.abs(x))


def average_spectrum_db(x, size=8192):
    window = np.hanning(size)
    frames = [x[i:i + size] * window for i in range(size, len(x) - 2 * size, size // 2)]
    power = np.mean([np.abs(np.fft.rfft(f)) ** 2 for f in frames], axis=0)
    return np.fft.rfftfreq(size, 1 / RATE), 10 * np.log10(power / power.max() + 1e-12)


def peaks_envelope(freq, level, f0):
    """The level at each harmonic of the sound's own f0, joined: the envelope the harmonics sample."""
    points = []
    for k in range(1, int(6000 / f0)):
        band = (freq > (k - 0.3) * f0) & (freq < (k + 0.3) * f0)
        if band.any():
            i = np.argmax(np.where(band, level, -np.inf))
            points.append((freq[i], level[i]))
    return np.array(points)


def figure_clicks(program, work, out):
    x = clicks()
    sf.write(os.path.join(work, "clicks.wav"), x, RATE, subtype="FLOAT")
    runs = {}
    for name, extra in (("plain", []), ("P1", ["-P1"])):
        path = os.path.join(work, "clicks-%s.wav" % name)
        korvane(program, "-A", "-Z", "-D2", *extra, "-S", os.path.join(work, "clicks.wav"), path)
        runs[name], _ = sf.read(path)
    attack = 2 * 1.25  # the third burst, at 1.25 s in the input
    span = np.arange(int((attack - 0.06) * RATE), int((attack + 0.08) * RATE))
    ms = (span / RATE - attack) * 1000
    fig, axes = plt.subplots(2, 1, figsize=(8, 4.6), sharex=True, sharey=True)
    for ax, (name, label) in zip(axes, (("plain", "korvane -A -Z -D2"), ("P1", "korvane -A -Z -D2 -P1"))):
        ax.plot(ms, runs[name][span], lw=0.7, color="tab:blue")
        ax.axvline(0, color="tab:red", lw=0.8, ls="--")
        ax.set_title(label, fontsize=10, loc="left")
        ax.set_ylabel("amplitude")
    axes[1].set_xlabel("time from the expected attack (ms); the dashed line is where it belongs")
    fig.suptitle("A click stretched by 2: without -P1 the attack smears into a pre-echo", fontsize=11)
    fig.tight_layout()
    fig.savefig(os.path.join(out, "clicks-stretch.png"), dpi=100)
    plt.close(fig)


def figure_vowel(program, work, out):
    f0 = 130.0
    x = vowel(f0=f0)
    source = os.path.join(work, "vowel.wav")
    sf.write(source, x, RATE, subtype="FLOAT")
    korvane(program, "-A", "-Z", "-trans", "500", "-S", source, os.path.join(work, "vowel-trans.wav"))
    korvane(program, "-A", "-Z", "-Afft", "130Hz", "-transke", "500", "-S", source,
            os.path.join(work, "vowel-transke.wav"))
    fourth = f0 * 2 ** (500 / 1200)
    fig, ax = plt.subplots(figsize=(8, 4.2))
    for name, label, pitch, colour in (("vowel", "input (130 Hz)", f0, "black"),
                                       ("vowel-trans", "-trans 500: formants move up", fourth, "tab:red"),
                                       ("vowel-transke", "-Afft 130Hz -transke 500: formants stay", fourth, "tab:blue")):
        y, _ = sf.read(os.path.join(work, name + ".wav"))
        freq, level = average_spectrum_db(y)
        envelope = peaks_envelope(freq, level, pitch)
        ax.plot(envelope[:, 0], envelope[:, 1], "-", color=colour, lw=1.2, marker=".", ms=4, label=label)
    for formant in (730, 1090, 2440):
        ax.axvline(formant, color="grey", lw=0.6, ls=":")
    ax.set_xlim(0, 5000)
    ax.set_ylim(-70, 5)
    ax.set_xlabel("frequency (Hz); dotted lines: the input's formants")
    ax.set_ylabel("level of each harmonic (dB)")
    ax.set_title("A vowel a fourth up: its spectral envelope after -trans and after -transke", fontsize=11)
    ax.legend(fontsize=9)
    fig.tight_layout()
    fig.savefig(os.path.join(out, "vowel-envelope.png"), dpi=100)
    plt.close(fig)


def figure_f0(program, work, out):
    seconds, low, high = 3.0, 110.0, 440.0
    t = np.arange(int(seconds * RATE)) / RATE
    f0 = low * (high / low) ** (t / seconds)
    phase = 2 * np.pi * np.cumsum(f0) / RATE
    x = sum(np.sin(k * phase) / k * (k * f0 < RATE / 2) for k in range(1, 11))
    x = 0.3 * x / np.max(np.abs(x))
    source = os.path.join(work, "glide.wav")
    sf.write(source, x, RATE, subtype="FLOAT")
    track = os.path.join(work, "glide-f0.txt")
    korvane(program, "-S", source, "-Af0", "fm60,fM800", "-Oa", track)
    data = np.loadtxt(track)
    fig, ax = plt.subplots(figsize=(8, 4))
    ax.plot(t, f0, color="grey", lw=4, alpha=0.5, label="known f0 (110 to 440 Hz, exponential)")
    voiced = data[:, 1] > 0
    ax.plot(data[voiced, 0], data[voiced, 1], ".", ms=2.5, color="tab:blue",
            label="korvane -S glide.wav -Af0 fm60,fM800 -Oa f0.txt")
    ax.set_yscale("log")
    ax.set_yticks([110, 220, 440])
    ax.set_yticklabels(["110", "220", "440"])
    ax.set_xlabel("time (s)")
    ax.set_ylabel("f0 (Hz)")
    ax.set_title("The f0 track of a glide against its known f0", fontsize=11)
    ax.legend(fontsize=9)
    fig.tight_layout()
    fig.savefig(os.path.join(out, "f0-glide.png"), dpi=100)
    plt.close(fig)


def main():
    program = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/bin/korvane")
    out = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else "doc")
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        figure_clicks(program, work, out)
        figure_vowel(program, work, out)
        figure_f0(program, work, out)
    print("wrote clicks-stretch.png, vowel-envelope.png and f0-glide.png in", out)


if __name__ == "__main__":
    main()
