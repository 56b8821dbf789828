// The kernel's zlib deflate interface over the zlib library: the same stream and workspace
// rules as inflating, so a compressor can run without allocating.
#include <ombri/zlib.h>

#include "../zlib_inflate/stream_call.h"

int zlib_deflate_workspacesize(int windowBits, int memLevel)
{
	return (int)libz_deflate_workspace_size(windowBits, memLevel);
}

int zlib_deflateInit2(z_streamp strm, int level, int method, int windowBits, int memLevel, int strategy)
{
	if (!strm || !strm->workspace || method != Z_DEFLATED)
		return Z_STREAM_ERROR;
	strm->total_in = 0;
	strm->total_out = 0;
	strm->msg = NULL;
	return libz_deflate_init(strm->workspace, level, windowBits, memLevel, strategy);
}

int zlib_deflate(z_streamp strm, int flush) { return libz_stream_call(strm, flush, libz_deflate); }

int zlib_deflateReset(z_streamp strm)
{
	if (!strm || !strm->workspace)
		return Z_STREAM_ERROR;
	strm->total_in = 0;
	strm->total_out = 0;
	strm->msg = NULL;
	return libz_deflate_reset(strm->workspace);
}

int zlib_deflateEnd(z_streamp strm)
{
	if (!strm || !strm->workspace)
		return Z_STREAM_ERROR;
	return libz_deflate_end(strm->workspace);
}
