#pragma once
// File routines: reading a whole file, replacing a file through a temporary name, a file's
// modification time and removing a directory tree.
#include "common/runtime/qrv_alloc.h"

#include <cstddef>
#include <cstdint>

// Reads the whole file into a new accounted block one byte larger than the file, NUL-terminated;
// *size is the file size + 1 (free the block with qrv_free(stats, *data, *size)). 0; -2 when the
// file cannot be opened; -1 when its size cannot be read (Error line) or it cannot be read whole
// (*data is then null).
int qrv_file_read(qrv_alloc_stats* stats, const char* path, char** data, size_t* size);

// Writes the bytes to "<path>_<pid>" and renames that over the path, so readers see the old or
// the new file, never a partial one. 0, or -1 with an Error line; a failed attempt removes its
// temporary file. One writer per path at a time.
int qrv_file_write_atomic(const char* path, const void* data, size_t len);

// The file's last-modification time in seconds since 1970 (low 32 bits); 0 when the file cannot
// be opened or examined (Error line for the latter).
uint32_t qrv_file_mtime(const char* path);

// The age in seconds at `now` of a file last modified at `mtime` (both seconds since 1970).
// A stamp up to 2 seconds ahead of now counts as age 0: the file system stamps with a clock
// that may run a tick ahead of time(), so a file written a moment ago can look as if written
// in the next second. A stamp further ahead gives a negative age.
int64_t qrv_file_age(uint32_t mtime, uint32_t now);

// Removes the directory and everything below it, without a shell. A missing directory is no
// error. 0, or -1 with an Error line when something could not be removed.
int qrv_dir_remove_tree(const char* path);
