"""The small inputs of the combination runs, written with plain Python (no numpy, no soundfile).

Sounds are 44.1 kHz WAV (16-bit, 24-bit or 32-bit float) and one 24-bit AIFF; the analysis files are
written by the program under test itself. write_inputs(root, program) fills root/in, root/par and
root/ana and returns the three folders.
"""
import math
import os
import random
import struct
import subprocess

RATE = 44100


def _pcm_bytes(frames, bits, big_endian=False):
    """Interleaved integer samples, clipped to full scale."""
    full = (1 << (bits - 1)) - 1
    out = bytearray()
    for frame in frames:
        for x in frame:
            v = max(-full - 1, min(full, int(round(x * full))))
            b = v.to_bytes(bits // 8, "big" if big_endian else "little", signed=True)
            out += b
    return bytes(out)


def write_wav(path, frames, channels, subtype="pcm16", rate=RATE):
    if subtype == "float":
        data = b"".join(struct.pack("<%df" % channels, *f) for f in frames)
        fmt, bits = 3, 32
    else:
        bits = {"pcm16": 16, "pcm24": 24}[subtype]
        data, fmt = _pcm_bytes(frames, bits), 1
    block = channels * bits // 8
    fmt_chunk = struct.pack("<HHIIHH", fmt, channels, rate, rate * block, block, bits)
    chunks = b"fmt " + struct.pack("<I", len(fmt_chunk)) + fmt_chunk
    if fmt == 3:  # float WAV carries a fact chunk
        chunks += b"fact" + struct.pack("<II", 4, len(frames))
    chunks += b"data" + struct.pack("<I", len(data)) + data
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + len(chunks)) + b"WAVE" + chunks)


def _extended(value):
    """An IEEE 80-bit extended float, as AIFF stores its rate."""
    exponent = int(math.floor(math.log2(value)))
    mantissa = int(value / 2.0 ** exponent * (1 << 63))
    return struct.pack(">HQ", exponent + 16383, mantissa)


def write_aiff24(path, frames, channels, rate=RATE):
    data = _pcm_bytes(frames, 24, big_endian=True)
    comm = struct.pack(">hIh", channels, len(frames), 24) + _extended(rate)
    ssnd = struct.pack(">II", 0, 0) + data
    body = b"AIFF" + b"COMM" + struct.pack(">I", len(comm)) + comm + b"SSND" + struct.pack(">I", len(ssnd)) + ssnd
    with open(path, "wb") as f:
        f.write(b"FORM" + struct.pack(">I", len(body)) + body)


def _sine(seconds, freq=440.0, amp=0.5):
    return [amp * math.sin(2 * math.pi * freq * i / RATE) for i in range(int(seconds * RATE))]


def _harmonic(seconds, f0=150.0):
    n = int(seconds * RATE)
    ks = [k for k in range(1, 40) if k * f0 < RATE / 2]
    # a whole number of samples per period (150 Hz: 294): one period computed, then repeated
    period = int(RATE / f0) if (RATE / f0).is_integer() else n
    cycle = [sum(math.sin(2 * math.pi * k * f0 * i / RATE) / k for k in ks) for i in range(min(period, n))]
    peak = max(abs(v) for v in cycle)
    return [0.5 * cycle[i % len(cycle)] / peak for i in range(n)]


def _clicks(seconds=1.2):
    y = [0.0] * int(seconds * RATE)
    for i in range(0, len(y), RATE // 8):
        y[i] = 0.9
    for i in range(100, len(y), RATE // 5):
        y[i] = -0.7
    return y


def _noise(seconds, rng, sigma=0.3):
    return [max(-3 * sigma, min(3 * sigma, rng.gauss(0.0, sigma))) for _ in range(int(seconds * RATE))]


def _vowel(seconds=2.0, f0=120.0):
    n = int(seconds * RATE)
    phase, y = 0.0, []
    for i in range(n):
        phase += f0 * (1 + 0.02 * math.sin(2 * math.pi * 5 * i / RATE)) / RATE
        y.append(phase % 1.0 - 0.5)
    for formant, bandwidth in ((700, 80), (1220, 90), (2600, 120)):
        r = math.exp(-math.pi * bandwidth / RATE)
        a1, a2 = -2 * r * math.cos(2 * math.pi * formant / RATE), r * r
        y1 = y2 = 0.0
        for i in range(n):
            v = y[i] - a1 * y1 - a2 * y2
            y[i], y2, y1 = v, y1, v
        peak = max(abs(v) for v in y)
        y = [v / peak for v in y]
    return [0.6 * v for v in y]


PARAM_FILES = {
    "dil.txt": "0 1\n0.5 2\n1.0 0.5\n1.5 3\n",
    "trans.txt": "0 0\n0.5 1200\n1.0 -1200\n1.5 700\n",
    "bande.txt": "0 2 1 200 2000\n1.0 2 1 500 5000\n",
    "breakpt.txt": "0 0 3 100 0 1000 -20 5000 -40\n1 0 3 100 -10 2000 0 8000 -60\n",
    "breakpt2.txt": "0 2 3 100 -6 1 1000 0 0 5000 -20 2\n1 2 3 100 -6 1 1000 0 0 5000 -20 2\n",
    "clip.txt": "-60 -10\n-40 -5 0.2 0.8\n",
    "fof.txt": "0 3 700 0 80 1200 -6 90 2600 -12 120\n1 3 500 0 80 1500 -6 90 2500 -12 120\n",
    "fifof.txt": "0 3 700 0 80 1200 -6 90 2600 -12 120\n1 2 500 0 80 1500 -6 90\n",
    "denoise.txt": "j 4 -30 0.1 100 0.1 3000 0.8 3000 0.8 100\n",
    "surface.txt": "j 4 -12 0.1 100 0.1 3000 0.8 3000 0.8 100\n",
    "gain.txt": "0 1\n0.5 0.2\n1 1.5\n",
    "trem.txt": "0 6 0.5\n1 6 0.8\n",
    "cross.txt": "0 1 0 1 0 0\n1 0.5 0.5 0.5 0.5 0.2\n",
    "add.txt": "0 1 0\n1 0.5 0.5\n",
    "freeze.txt": "0.2 0.5 0.1\n0.8 0.3 0.05\n",
    "pos.txt": "0\nf\nf\nu20000\nb\n5000\nc100\nf\n",
    "pos2.txt": "u20000\n5000\n",
    "warp.txt": "2\n0 0 0 22050 22050\n1 0 0 22050 22050\n",
    "vuf.txt": "0 2000\n1 8000\n",
    "f0.txt": "0 150\n1 150\n2 150\n",
    "filt.txt": "1,1;100,1,-0.5\n",
}

# Analysis files the program writes itself: (name, arguments; @I is the sound folder).
ANALYSES = [
    ("vowel_s3.sdif", ["-A", "-OS3", "-S", "@I/vowel_m.wav"]),
    ("vowel_s4.sdif", ["-A", "-OS4", "-S", "@I/vowel_m.wav"]),
    ("harm_d2_s7.sdif", ["-A", "-D2", "-OS7", "-S", "@I/harm_m.wav"]),
    ("noise_om1.sdif", ["-A", "-OM1", "-avseg", "", "-S", "@I/noise_m.wav"]),
    ("vowel_g3.gab", ["-A", "-Og3", "-S", "@I/vowel_m.wav"]),
    ("vowel_g4.gab", ["-A", "-Og4", "-S", "@I/vowel_m.wav"]),
    ("vowel_lpc_oe.sdif", ["-Alpc", "-OE", "-S", "@I/vowel_m.wav"]),
    ("vowel_f0.sdif", ["-Af0", "-Of", "-S", "@I/vowel_m.wav"]),
    ("vowel_vuf.sdif", ["-A", "-OV", "-S", "@I/vowel_m.wav"]),
]

SOUNDS = ["sine_m.wav", "harm_m.wav", "harm_16.wav", "harm_f32.wav", "harm_24.aiff", "sine_f32.wav",
          "harm_st.wav", "clicks_m.wav", "vowel_m.wav", "vowel_st.wav", "noise_m.wav", "noise_st.wav",
          "six_ch.wav", "short.wav", "one.wav"]


def write_inputs(root, program):
    folders = [os.path.join(root, d) for d in ("in", "par", "ana")]
    for d in folders:
        os.makedirs(d, exist_ok=True)
    I, P, A = folders
    rng = random.Random(1)
    mono = lambda y: [(v,) for v in y]
    write_wav(os.path.join(I, "sine_m.wav"), mono(_sine(1.5)), 1)
    harm = _harmonic(1.5)
    write_wav(os.path.join(I, "harm_m.wav"), mono(harm), 1)
    write_wav(os.path.join(I, "harm_16.wav"), mono(harm[:RATE]), 1)
    write_wav(os.path.join(I, "harm_f32.wav"), mono(harm[:RATE]), 1, "float")
    write_aiff24(os.path.join(I, "harm_24.aiff"), mono(harm[:RATE]), 1)
    write_wav(os.path.join(I, "sine_f32.wav"), mono(_sine(1.0)), 1, "float")
    write_wav(os.path.join(I, "harm_st.wav"), list(zip(harm, _sine(1.5, 330))), 2)
    write_wav(os.path.join(I, "clicks_m.wav"), mono(_clicks()), 1)
    vowel = _vowel()
    write_wav(os.path.join(I, "vowel_m.wav"), mono(vowel), 1)
    write_wav(os.path.join(I, "vowel_st.wav"), list(zip(vowel, [0.5 * v for v in reversed(vowel)])), 2, "float")
    write_wav(os.path.join(I, "noise_m.wav"), mono(_noise(1.5, rng)), 1)
    write_wav(os.path.join(I, "noise_st.wav"), list(zip(_noise(1.0, rng), _noise(1.0, rng))), 2, "pcm24")
    six = [_sine(1.0, 100 * (c + 1)) for c in range(6)]
    write_wav(os.path.join(I, "six_ch.wav"), list(zip(*six)), 6)
    write_wav(os.path.join(I, "short.wav"), mono(_sine(0.02)), 1)
    write_wav(os.path.join(I, "one.wav"), [(0.5,)], 1)
    for name, text in PARAM_FILES.items():
        with open(os.path.join(P, name), "w") as f:
            f.write(text)
    for name, args in ANALYSES:
        args = [a.replace("@I", I) for a in args]
        subprocess.run([program] + args + [os.path.join(A, name)], cwd=A, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False, timeout=120)
    return folders
