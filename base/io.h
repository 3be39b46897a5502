// The read and write loops every file and socket access uses: each retries
// interrupted calls and carries on after a short transfer, so no caller
// mistakes a partial read or write for the whole.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

// Writes all size bytes; false on an error (some may have been written).
[[nodiscard]] bool write_all(int fd, const void* data, size_t size);
// Reads up to size bytes, stopping early only at the end of the file or
// when a non-blocking descriptor has nothing more; the bytes read, or -1.
ssize_t read_full(int fd, void* data, size_t size);
// Writes size bytes at offset; the bytes written, fewer on an error.
size_t pwrite_full(int fd, const void* data, size_t size, off_t offset);
// Reads up to size bytes at offset, stopping early only at the end of the
// file; the bytes read, or -1.
ssize_t pread_full(int fd, void* data, size_t size, off_t offset);
// Copies from the current offset of from to its end into to, through the
// caller's buffer (size bytes); false on a read or write error.
[[nodiscard]] bool copy_to_end(int from, int to, char* buffer, size_t size);
// The rest of the file at fd (from its current offset) into *out, when it
// holds at most limit bytes; false, *out unspecified, on a read error or
// when there is more. Never reads more than limit + 1 bytes, whatever the
// file's size.
[[nodiscard]] bool read_bounded(int fd, size_t limit, std::string* out);
