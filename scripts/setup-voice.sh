#!/usr/bin/env bash
# Readies the machine for Brumeau's voice: installs Debian's pipewire-bin (pw-record and pw-play)
# when it is missing, then checks that the data folder holds the speech-recognition and
# text-to-speech programs and their models. It downloads nothing itself: for each file that is
# missing it says where the file goes and what it is, and it exits non-zero until all are there.
set -euo pipefail

# The program's own rule: under HOME when it is set, else relative to the working folder.
if [ -n "${HOME+set}" ] && [ -n "$HOME" ]; then
  data="${HOME%/}/.local/share/brumeau"
else
  data=".local/share/brumeau"
fi

status=0

if dpkg-query -W -f='${Status}' pipewire-bin 2>/dev/null | grep -q 'install ok installed'; then
  echo "pipewire-bin is installed (pw-record, pw-play)."
else
  echo "Installing pipewire-bin (pw-record, pw-play)..."
  if [ "$(id -u)" -eq 0 ]; then
    install=(apt-get install -y pipewire-bin)
  else
    install=(sudo apt-get install -y pipewire-bin)
  fi
  if ! "${install[@]}"; then
    echo "Could not install pipewire-bin (try 'apt-get update' first)." >&2
    status=1
  fi
fi

missing=0
check() {
  local file=$1 what=$2
  if [ -e "$data/$file" ]; then
    echo "ok: $data/$file"
  else
    echo "missing: $data/$file"
    echo "    $what"
    missing=1
  fi
}

check whisper-cli \
  "whisper.cpp's command-line program (build/bin/whisper-cli after building whisper.cpp), executable."
check ggml-base-q5_1.bin \
  "whisper.cpp's 'base' speech-recognition model, q5_1 quantised (ggml format)."
check piper/piper \
  "Piper's text-to-speech program: the piper/ folder of its Linux release, with the libraries beside it."
check fr_FR-siwis-medium.onnx \
  "Piper's French voice 'siwis', medium quality, with its fr_FR-siwis-medium.onnx.json beside it."

if [ "$missing" -ne 0 ]; then
  echo "Put the missing files in $data, then run scripts/setup-voice.sh again." >&2
  status=1
elif [ "$status" -eq 0 ]; then
  echo "Voice is ready: Super+Shift+V (or the extension's push-to-talk) starts and stops a recording."
fi
exit "$status"
