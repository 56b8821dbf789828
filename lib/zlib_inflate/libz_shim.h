/* Between the kernel's zlib adapter and the library: the library's stream and everything it
 * allocates live in the caller's workspace, laid out by the shim. */
#ifndef LIB_ZLIB_INFLATE_LIBZ_SHIM_H
#define LIB_ZLIB_INFLATE_LIBZ_SHIM_H

#include <ombri/types.h>

struct libz_io {
	const u8 *next_in;
	unsigned long avail_in;
	u8 *next_out;
	unsigned long avail_out;
	unsigned long total_in;
	unsigned long total_out;
	const char *msg;
};

size_t libz_inflate_workspace_size(void);
int libz_inflate_init(void *workspace, int window_bits);
/* flush is the library's own number. */
int libz_inflate(void *workspace, struct libz_io *io, int flush);
int libz_inflate_reset(void *workspace);
int libz_inflate_end(void *workspace);

#endif
