/*
 * Provides a GInputStream over one stretch of an open file. range_stream_new sets the bounds; each
 * read fetches bytes at `offset`, then moves `offset` up and `remaining` down until the range is
 * used up. The stream owns the descriptor and closes it on close or, failing that, at
 * finalization.
 */
#include "shell/range_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace dp::shell {

namespace {

struct RangeStream {
    // Has to stay the first member, because GObject treats a pointer to the instance as a pointer
    // to its parent.
    GInputStream parent;
    int fd;
    std::uint64_t offset;     // next byte to read
    std::uint64_t remaining;  // bytes left in the range
};

struct RangeStreamClass {
    GInputStreamClass parent_class;
};

GType range_stream_get_type();
#define DP_RANGE_STREAM(obj) \
    (G_TYPE_CHECK_INSTANCE_CAST((obj), range_stream_get_type(), RangeStream))

G_DEFINE_TYPE(RangeStream, range_stream, G_TYPE_INPUT_STREAM)

gssize range_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                         GError** error) {
    RangeStream* self = DP_RANGE_STREAM(stream);
    if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count, self->remaining));
    // Zero tells GIO that the stream has ended.
    if (want == 0) return 0;
    ssize_t got;
    do {
        // pread takes an explicit position, so the descriptor's own file position is neither used
        // nor moved.
        got = pread(self->fd, buffer, want, static_cast<off_t>(self->offset));
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        // Saved at once, since later calls may overwrite errno.
        int code = errno;
        g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(code), "read failed");
        return -1;
    }
    // A file cut shorter since it was opened ends the range early.
    if (got == 0) self->remaining = 0;
    // A 10-byte range read 4 bytes at a time gives 4, 4 and 2, then 0.
    self->offset += static_cast<std::uint64_t>(got);
    self->remaining -= std::min<std::uint64_t>(self->remaining, static_cast<std::uint64_t>(got));
    return got;
}

gboolean range_stream_close(GInputStream* stream, GCancellable*, GError**) {
    RangeStream* self = DP_RANGE_STREAM(stream);
    if (self->fd >= 0) {
        ::close(self->fd);
        // Keeps finalize from closing the number again, when it may already belong to another
        // file.
        self->fd = -1;
    }
    return TRUE;
}

void range_stream_finalize(GObject* object) {
    RangeStream* self = DP_RANGE_STREAM(object);
    if (self->fd >= 0) ::close(self->fd);
    // The parent's finalize comes last, as it ends the life of the instance.
    G_OBJECT_CLASS(range_stream_parent_class)->finalize(object);
}

void range_stream_class_init(RangeStreamClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = range_stream_finalize;
    G_INPUT_STREAM_CLASS(klass)->read_fn = range_stream_read;
    G_INPUT_STREAM_CLASS(klass)->close_fn = range_stream_close;
}

void range_stream_init(RangeStream* self) {
    // GObject zero-fills new instances, and 0 is a valid descriptor; -1 marks that there is none
    // to close yet.
    self->fd = -1;
    self->offset = 0;
    self->remaining = 0;
}

}  // namespace

// Takes ownership of `fd`, so the caller must not close it afterwards. The caller also owns the
// returned reference. The bounds are not checked against the file here.
GInputStream* range_stream_new(int fd, std::uint64_t offset, std::uint64_t length) {
    auto* self = static_cast<RangeStream*>(g_object_new(range_stream_get_type(), nullptr));
    self->fd = fd;
    self->offset = offset;
    self->remaining = length;
    return G_INPUT_STREAM(self);
}

}  // namespace dp::shell
