#!/usr/bin/env bash
# Every example command line of the README (its ```sh blocks) and of the manual page (EXAMPLES)
# runs as written on generated sounds: exit status 0 and a non-empty output file.
set -uo pipefail
prog=$(realpath "$1")
src=$(realpath "$2")
build=$(realpath "$3")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

# One second of each sound the examples name, 16-bit WAV at 44.1 kHz.
python3 - <<'EOF' || exit 1
import math, random, struct, wave

rate = 44100
random.seed(1)

def write(name, channels, sample):
    with wave.open(name, "wb") as f:
        f.setnchannels(channels)
        f.setsampwidth(2)
        f.setframerate(rate)
        frames = bytearray()
        for i in range(rate):
            for c in range(channels):
                v = max(-1.0, min(1.0, sample(i, c)))
                frames += struct.pack("<h", int(v * 32767))
        f.writeframes(bytes(frames))

def voice(i, c):  # 130 Hz harmonics under three formant bumps
    t = i / rate
    total = 0.0
    for k in range(1, 60):
        f = 130 * k
        a = sum(math.exp(-((f - F) / B) ** 2) for F, B in ((700, 120), (1200, 150), (2600, 200))) + 0.01
        total += a * math.sin(2 * math.pi * f * t)
    return 0.15 * total

def clicks(i, c):  # a decaying 1500 Hz burst every 0.25 s
    n = i % int(0.25 * rate)
    return 0.8 * math.exp(-n / 200) * math.sin(2 * math.pi * 1500 * n / rate) if n < 2000 else 0.0

write("in.wav", 2, lambda i, c: 0.2 * sum(math.sin(2 * math.pi * f * i / rate) for f in (220, 277, 330)))
write("drums.wav", 1, clicks)
write("voice.wav", 1, voice)
write("noise.wav", 1, lambda i, c: 0.05 * random.gauss(0, 1))
write("take.wav", 1, lambda i, c: voice(i, c) + 0.05 * random.gauss(0, 1))
write("pad.wav", 1, lambda i, c: 0.3 * random.gauss(0, 1))
EOF

# The README's lines, then the manual page's (roff: "\-" is a dash, "\e" a backslash).
examples=$(awk '/^```sh/ { on = 1; next } /^```/ { on = 0 } on && /^korvane / { print }' "$src/README.md")
[ -n "$examples" ] || { echo "no example lines in README.md"; exit 1; }
page=$build/doc/korvane.1
[ -f "$page" ] || { echo "no manual page $page"; exit 1; }
from_page=$(awk '/^\.SH EXAMPLES/ { on = 1; next } /^\.SH/ { on = 0 } on && /^korvane / { print }' "$page" |
  sed -e 's/\\-/-/g' -e 's/\\e/\\/g')
[ -n "$from_page" ] || { echo "no example lines in the manual page"; exit 1; }

status=0
count=0
while IFS= read -r line; do
  command=${line%%#*}
  read -ra args <<<"$command"
  output=${args[${#args[@]}-1]}
  rm -f "$output"
  "$prog" "${args[@]:1}" >"$work/out.log" 2>&1
  rc=$?
  count=$((count + 1))
  if [ $rc -ne 0 ]; then
    echo "exit $rc: $line"; tail -5 "$work/out.log"; status=1
  elif [ ! -s "$output" ]; then
    echo "no output $output: $line"; status=1
  fi
done <<<"$examples"$'\n'"$from_page"

[ $count -ge 10 ] || { echo "only $count example lines"; status=1; }
exit $status
