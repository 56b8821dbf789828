/* The kernel's interface to zlib: a stream whose working memory is a caller-supplied
 * workspace, so that inflating never allocates. The flush numbers are the kernel's own;
 * the adapter translates them for the library. */
#ifndef OMBRI_ZLIB_H
#define OMBRI_ZLIB_H

#include <ombri/types.h>

#define Z_NO_FLUSH 0
#define Z_PARTIAL_FLUSH 1
#define Z_PACKET_FLUSH 2
#define Z_SYNC_FLUSH 3
#define Z_FULL_FLUSH 4
#define Z_FINISH 5
#define Z_BLOCK 6

#define Z_OK 0
#define Z_STREAM_END 1
#define Z_NEED_DICT 2
#define Z_ERRNO (-1)
#define Z_STREAM_ERROR (-2)
#define Z_DATA_ERROR (-3)
#define Z_MEM_ERROR (-4)
#define Z_BUF_ERROR (-5)
#define Z_VERSION_ERROR (-6)

#define MAX_WBITS 15
#define MAX_MEM_LEVEL 9
#define DEF_MEM_LEVEL 8

#define Z_DEFLATED 8
#define Z_DEFAULT_COMPRESSION (-1)
#define Z_DEFAULT_STRATEGY 0

struct z_stream_s {
	const u8 *next_in;
	unsigned long avail_in;
	unsigned long total_in;
	u8 *next_out;
	unsigned long avail_out;
	unsigned long total_out;
	const char *msg;
	void *workspace; /* zlib_inflate_workspacesize() or zlib_deflate_workspacesize() bytes,
			    owned by the caller */
};
typedef struct z_stream_s z_stream;
typedef z_stream *z_streamp;

__BEGIN_DECLS
int zlib_inflate_workspacesize(void);
/* Negative window bits: a raw deflate stream without zlib header and trailer. */
int __must_check zlib_inflateInit2(z_streamp strm, int windowBits);
int __must_check zlib_inflate(z_streamp strm, int flush);
int zlib_inflateEnd(z_streamp strm);
int zlib_inflateReset(z_streamp strm);

/* The workspace a deflate stream with these parameters needs; 0 for parameters the
 * library does not take. */
int zlib_deflate_workspacesize(int windowBits, int memLevel);
int __must_check zlib_deflateInit2(z_streamp strm, int level, int method, int windowBits, int memLevel,
				   int strategy);
int __must_check zlib_deflate(z_streamp strm, int flush);
int zlib_deflateReset(z_streamp strm);
int zlib_deflateEnd(z_streamp strm);
__END_DECLS

#endif
