// The kernel's zlib inflate interface over the zlib library.
#include <ombri/zlib.h>
#include <ombri/kernel.h>

#include "stream_call.h"

// Zeroes the stream's totals and message on init and reset, and keeps the library's state in
// strm->workspace, which the caller must supply at this size before init.
int zlib_inflate_workspacesize(void)
{
	return (int)libz_inflate_workspace_size();
}

int zlib_inflateInit2(z_streamp strm, int windowBits)
{
	if (!strm || !strm->workspace)
		return Z_STREAM_ERROR;
	strm->total_in = 0;
	strm->total_out = 0;
	strm->msg = NULL;
	return libz_inflate_init(strm->workspace, windowBits);
}

int zlib_inflate(z_streamp strm, int flush) { return libz_stream_call(strm, flush, libz_inflate); }

// Keeps the window size given at init, so the next stream can start without another init.
int zlib_inflateReset(z_streamp strm)
{
	if (!strm || !strm->workspace)
		return Z_STREAM_ERROR;
	strm->total_in = 0;
	strm->total_out = 0;
	strm->msg = NULL;
	return libz_inflate_reset(strm->workspace);
}

int zlib_inflateEnd(z_streamp strm)
{
	if (!strm || !strm->workspace)
		return Z_STREAM_ERROR;
	return libz_inflate_end(strm->workspace);
}
