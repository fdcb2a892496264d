#!/usr/bin/env bash
# Playback on a real output device, when the audio library reports one (an ALSA null device
# will do): the run plays and reports its latency and buffer level. Skipped (77) otherwise.
set -uo pipefail
korvane=$1
build=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
ulimit -c 0
printf 'RIFF\x24\x02\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00\x44\xac\x00\x00\x88\x58\x01\x00\x02\x00\x10\x00data\x00\x02\x00\x00' >ramp16.wav
head -c 512 /dev/zero >>ramp16.wav

KRVADMIN=$build/echo-catalogue timeout 30 "$korvane" -S ramp16.wav @PLAY@ >out.txt 2>err.txt
rc=$?
if [ $rc -eq 255 ] && grep -q 'ocanal-son:errorplaynodev\|ocanal-son:errorplayinit(' err.txt; then
  echo "skipped: the audio library reports no output device on this machine"
  exit 77
fi
if [ $rc -eq 214 ] && grep -q 'ocanal-son:errorplay(' err.txt; then
  echo "skipped: the audio library lists a default device that cannot be opened"
  exit 77
fi
if [ $rc -ne 0 ]; then echo "status $rc"; cat err.txt; exit 1; fi
grep -q 'Requested latency 0.300000 obtained' err.txt || { echo "no latency line"; cat err.txt; exit 1; }
grep -q 'ocanal-son:level(' err.txt || { echo "no level line"; cat err.txt; exit 1; }
exit 0
