// The kernel's zlib inflate interface over the zlib library.
#include <ombri/zlib.h>
#include <ombri/kernel.h>

#include "libz_shim.h"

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

int zlib_inflate(z_streamp strm, int flush)
{
	int lib_flush = libz_flush(flush);

	if (!strm || !strm->workspace || lib_flush < 0)
		return Z_STREAM_ERROR;

	struct libz_io io = { strm->next_in, strm->avail_in, strm->next_out, strm->avail_out,
			      strm->total_in, strm->total_out, strm->msg };
	int ret = libz_inflate(strm->workspace, &io, lib_flush);
	strm->next_in = io.next_in;
	strm->avail_in = io.avail_in;
	strm->next_out = io.next_out;
	strm->avail_out = io.avail_out;
	strm->total_in = io.total_in;
	strm->total_out = io.total_out;
	strm->msg = io.msg;
	return ret;
}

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
