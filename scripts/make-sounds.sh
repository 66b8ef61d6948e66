#!/usr/bin/env bash
# Makes the scan tones and the welcome sound under assets/audio/. The outputs
# are committed; run this only to change them. Needs sox, espeak-ng and lame:
#   apt-get install sox espeak-ng lame
# No dither, so the same tool versions give the same files byte for byte.
set -euo pipefail
cd "$(dirname "$0")/.."

for tool in sox espeak-ng lame; do
  command -v "$tool" >/dev/null || { echo "make-sounds: $tool is missing (apt-get install sox espeak-ng lame)" >&2; exit 1; }
done

out=assets/audio
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

rate=44100
# One note: a sine with a short attack and a release long enough not to click.
note() { # file seconds frequency [gain dB]
  sox -D -n -r "$rate" -b 16 -c 1 "$1" synth "$2" sine "$3" fade q 0.004 "$2" 0.03 gain "${4:--6}"
}
gap() { # file seconds
  sox -D -n -r "$rate" -b 16 -c 1 "$1" trim 0 "$2"
}
# Writes 16-bit PCM mono WAV with nothing but its format and data chunks.
join() { # output parts...
  local output=$1
  shift
  sox -D "$@" -r "$rate" -b 16 -c 1 -e signed-integer -t wav "$output"
}

# Success: a quick rising fifth.
note "$work/s1.wav" 0.07 880
note "$work/s2.wav" 0.14 1320
join "$out/scan_success.wav" "$work/s1.wav" "$work/s2.wav"

# Warning: two level beeps in the middle of the range.
note "$work/w1.wav" 0.09 740
gap "$work/w-gap.wav" 0.05
join "$out/scan_warning.wav" "$work/w1.wav" "$work/w-gap.wav" "$work/w1.wav"

# Error: a low falling pair, a square wave softened so it buzzes, not screams.
sox -D -n -r "$rate" -b 16 -c 1 "$work/e1.wav" synth 0.12 square 330 gain -9 lowpass 2000 fade q 0.004 0.12 0.02
sox -D -n -r "$rate" -b 16 -c 1 "$work/e2.wav" synth 0.22 square 220 gain -9 lowpass 2000 fade q 0.004 0.22 0.05
join "$out/scan_error.wav" "$work/e1.wav" "$work/e2.wav"

# Welcome: spoken, trimmed of the synthesiser's leading silence, in mono MP3.
espeak-ng -v en-us+f3 -s 140 -w "$work/welcome-raw.wav" "Welcome"
sox -D "$work/welcome-raw.wav" -r "$rate" -b 16 -c 1 "$work/welcome.wav" \
  silence 1 0.01 0.5% reverse silence 1 0.01 0.5% reverse pad 0.05 0.1 norm -3
lame --quiet --noreplaygain -m m -b 64 -q 2 "$work/welcome.wav" "$out/welcome.mp3"

for f in "$out"/*; do
  printf "%s\t%s bytes\n" "$f" "$(stat -c %s "$f")"
done
