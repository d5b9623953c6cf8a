#!/usr/bin/env bash
# A stand-in for ffmpeg in the conversion tests (see FakeFfmpeg in fake_world.h). Records its
# arguments, then behaves as DP_FAKE_FFMPEG_MODE says.
set -u
runs=${DP_FAKE_FFMPEG_RUNS:-}
if [[ -n "$runs" ]]; then
  # Runs are numbered by time so they list in order.
  printf '%s\0' "$@" >"$runs/run-$(date +%s%N)-$$"
fi
bytes=${DP_FAKE_FFMPEG_BYTES:-1000}
output() { head -c "$bytes" /dev/zero; }
case "${DP_FAKE_FFMPEG_MODE:-output_then_fail}" in
  output_then_fail) output; exit 1 ;;
  output_success) output; exit 0 ;;
  empty_success) exit 0 ;;
  output_then_hang) output; exec sleep 100000 ;;
  killed_by_signal) output; kill -KILL $$ ;;
  # Signals ignored here stay ignored in the program it becomes.
  stuck) trap '' TERM INT HUP; exec sleep 100000 ;;
  *) exit 2 ;;
esac
