// The only file that sees the zlib library's own header. The library allocates through
// callbacks; here they carve its state and window out of the caller's workspace, so inflating
// needs no allocator and can run wherever the caller can.
#define Z_SOLO
#include <zlib.h>

#include "libz_shim.h"
#include "../libcall.h"

#define LIBZ_ALIGN 16

namespace {

// Generous for the library's inflate state (about 7 KiB) plus a 32 KiB window: a library
// that wants more gets Z_MEM_ERROR, never memory outside the workspace.
constexpr size_t libz_arena_size = 64 * 1024;

struct libz_workspace {
	z_stream strm;
	size_t used;
	alignas(LIBZ_ALIGN) unsigned char arena[libz_arena_size];
};

extern "C" voidpf libz_alloc(voidpf opaque, uInt items, uInt size)
{
	libz_workspace *ws = (libz_workspace *)opaque;
	size_t bytes;

	if (__builtin_mul_overflow((size_t)items, (size_t)size, &bytes))
		return Z_NULL;
	bytes = (bytes + LIBZ_ALIGN - 1) & ~(size_t)(LIBZ_ALIGN - 1);
	if (bytes > libz_arena_size - ws->used)
		return Z_NULL;
	void *p = ws->arena + ws->used;
	ws->used += bytes;
	return p;
}

// The workspace is the caller's: nothing to give back piecemeal.
extern "C" void libz_free(voidpf opaque, voidpf address)
{
	(void)opaque;
	(void)address;
}

inline libz_workspace *ws_of(void *workspace)
{
	return (libz_workspace *)workspace;
}

void copy_in(z_stream *s, const libz_io *io)
{
	s->next_in = (z_const Bytef *)io->next_in;
	s->avail_in = (uInt)io->avail_in;
	s->next_out = io->next_out;
	s->avail_out = (uInt)io->avail_out;
}

} // namespace

size_t libz_inflate_workspace_size(void)
{
	return sizeof(libz_workspace);
}

int libz_inflate_init(void *workspace, int window_bits)
{
	libz_workspace *ws = ws_of(workspace);
	z_stream *s = &ws->strm;

	ws->used = 0;
	s->next_in = Z_NULL;
	s->avail_in = 0;
	s->zalloc = libz_alloc;
	s->zfree = libz_free;
	s->opaque = ws;
	kernel_neon_begin();
	int ret = LIBCALL(inflateInit2_)(s, window_bits, ZLIB_VERSION, (int)sizeof(z_stream));
	kernel_neon_end();
	return ret;
}

int libz_inflate(void *workspace, struct libz_io *io, int flush)
{
	z_stream *s = &ws_of(workspace)->strm;
	int ret;

	// The library counts in 32-bit units: feed at most that much per call.
	unsigned long in = io->avail_in > 0xffffffffUL ? 0xffffffffUL : io->avail_in;
	unsigned long out = io->avail_out > 0xffffffffUL ? 0xffffffffUL : io->avail_out;
	libz_io clipped = *io;
	clipped.avail_in = in;
	clipped.avail_out = out;
	copy_in(s, &clipped);
	kernel_neon_begin();
	ret = LIBCALL(inflate)(s, flush);
	kernel_neon_end();
	io->total_in += in - s->avail_in;
	io->total_out += out - s->avail_out;
	io->next_in = s->next_in;
	io->avail_in -= in - s->avail_in;
	io->next_out = s->next_out;
	io->avail_out -= out - s->avail_out;
	io->msg = s->msg;
	return ret;
}

int libz_inflate_reset(void *workspace)
{
	kernel_neon_begin();
	int ret = LIBCALL(inflateReset)(&ws_of(workspace)->strm);
	kernel_neon_end();
	return ret;
}

int libz_inflate_end(void *workspace)
{
	kernel_neon_begin();
	int ret = LIBCALL(inflateEnd)(&ws_of(workspace)->strm);
	kernel_neon_end();
	return ret;
}
