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

/* 0 for parameters the library does not take. */
size_t libz_deflate_workspace_size(int window_bits, int mem_level);
int libz_deflate_init(void *workspace, int level, int window_bits, int mem_level, int strategy);
int libz_deflate(void *workspace, struct libz_io *io, int flush);
int libz_deflate_reset(void *workspace);
int libz_deflate_end(void *workspace);

/* The kernel's flush numbers (which keep a packet flush) to the library's; -1 for none. */
static inline int libz_flush(int flush)
{
	switch (flush) {
	case 0: /* Z_NO_FLUSH */
		return 0;
	case 1: /* Z_PARTIAL_FLUSH */
		return 1;
	case 2: /* Z_PACKET_FLUSH */
	case 3: /* Z_SYNC_FLUSH */
		return 2;
	case 4: /* Z_FULL_FLUSH */
		return 3;
	case 5: /* Z_FINISH */
		return 4;
	case 6: /* Z_BLOCK */
		return 5;
	default:
		return -1;
	}
}

#endif
