#pragma once
// A GInputStream over a byte range of an open file, so the local file protocol can stream a
// large recording (or a part of it) without reading it into memory. Reads run on GIO's
// worker threads; the stream owns and closes the descriptor.

#include <gio/gio.h>

#include <cstdint>

namespace dp::shell {

// Takes ownership of `fd`; reads `length` bytes starting at `offset`.
GInputStream* range_stream_new(int fd, std::uint64_t offset, std::uint64_t length);

}  // namespace dp::shell
