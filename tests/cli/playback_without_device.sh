#!/usr/bin/env bash
# Playback through the real audio library on a machine without an audio device: the run ends
# in time, without a core dump, with one of the device errors. Status 0 means that a device
# really played; the run must then report its latency and buffer level.
set -uo pipefail
korvane=$1
build=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
ulimit -c 0

# A mono 16-bit WAV of 4410 frames (0.1 s): a rising ramp.
wav_ramp() {
  local frames=4410 bytes=$((4410 * 2)) i
  le32() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $((($1 >> 8) & 255)))\\x$(printf %02x $((($1 >> 16) & 255)))\\x$(printf %02x $((($1 >> 24) & 255)))"; }
  { printf 'RIFF'; le32 $((36 + bytes)); printf 'WAVEfmt '; le32 16
    printf '\x01\x00\x01\x00'; le32 44100; le32 88200; printf '\x02\x00\x10\x00'
    printf 'data'; le32 $bytes
    local data="" frame
    for ((i = 0; i < frames; i++)); do
      printf -v frame '\\x%02x\\x%02x' $(((i * 7) & 255)) $((((i * 7) >> 8) & 127))
      data+=$frame
    done
    printf "$data"; } >ramp16.wav
}
wav_ramp

KRVADMIN=$build/echo-catalogue timeout 30 "$korvane" -S ramp16.wav @PLAY@ >out.txt 2>err.txt
rc=$?
fail() { echo "$1 (status $rc)"; cat err.txt; exit 1; }
case $rc in
  124) fail "the run did not end within 30 s" ;;
  255) grep -q 'ocanal-son:errorplaynodev\|ocanal-son:errorplayinit(' err.txt || fail "status 255 without a device error" ;;
  214) grep -q 'ocanal-son:errorplay(' err.txt || fail "status 214 without the playback error" ;;
  0) grep -q 'Requested latency 0.300000 obtained' err.txt && grep -q 'ocanal-son:level(' err.txt \
       || fail "a played run without its latency or level line" ;;
  *) fail "unexpected status" ;;
esac
if ls core* >/dev/null 2>&1; then fail "a core dump was left"; fi
exit 0
