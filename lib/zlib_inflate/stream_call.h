/* One call of the library's inflate or deflate over the kernel's stream record: its fields
 * go to the library's and come back after the step. */
#ifndef LIB_ZLIB_INFLATE_STREAM_CALL_H
#define LIB_ZLIB_INFLATE_STREAM_CALL_H

#include <ombri/zlib.h>

#include "libz_shim.h"

static inline int libz_stream_call(z_streamp strm, int flush, int (*step)(void *, struct libz_io *, int))
{
	int lib_flush = libz_flush(flush);

	if (!strm || !strm->workspace || lib_flush < 0)
		return Z_STREAM_ERROR;

	struct libz_io io = { strm->next_in, strm->avail_in, strm->next_out, strm->avail_out,
			      strm->total_in, strm->total_out, strm->msg };
	int ret = step(strm->workspace, &io, lib_flush);
	strm->next_in = io.next_in;
	strm->avail_in = io.avail_in;
	strm->next_out = io.next_out;
	strm->avail_out = io.avail_out;
	strm->total_in = io.total_in;
	strm->total_out = io.total_out;
	strm->msg = io.msg;
	return ret;
}

#endif
