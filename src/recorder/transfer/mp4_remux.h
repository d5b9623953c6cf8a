#pragma once
// Copies a finished recording's streams into a fragmented MP4 beside it with FFmpeg, never
// touching the .ts file and never replacing an existing .mp4. Blocking: run on the blocking pool.

#include <string>

#include "base/interrupt.h"
#include "base/result.h"
#include "recorder/transfer/recording_writer.h"

namespace dp::recorder {

inline constexpr const char* kFfmpegMissing =
    "The TS recording was saved. Install ffmpeg on PATH to also save MP4.";
inline constexpr const char* kNoMp4Stream = "Cannot read the MP4 stream.";
inline constexpr const char* kFfmpegReadFailed = "Could not read ffmpeg output.";
inline constexpr const char* kRemuxWaitFailed = "Could not finish the MP4 conversion.";
inline constexpr const char* kCodecsNotCopied =
    "The TS recording was saved. Its codecs could not be copied to MP4.";
inline constexpr const char* kMp4NotCreated =
    "The TS recording was saved. The MP4 file could not be created.";

// `free_space` is replaceable so tests can hold the drive at the reserve boundary. When `give_up`
// fires before the conversion is done, FFmpeg and whatever it started are killed and the
// conversion fails with kCodecsNotCopied, as for an FFmpeg ended by a signal.
Status remux_to_mp4(const std::string& ts_path, const std::string& mp4_path,
                    const FreeSpaceFn& free_space = free_bytes,
                    const base::Interrupt& give_up = {});

}  // namespace dp::recorder
