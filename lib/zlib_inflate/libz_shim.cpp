// The only file that sees the zlib library's own header. The library allocates through
// callbacks; here they carve its state and windows out of the caller's workspace, so inflating
// and deflating need no allocator and can run wherever the caller can.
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
	size_t arena_size;
	alignas(LIBZ_ALIGN) unsigned char arena[];
};

// The deflate state's own record (under 6 KiB in the library we link) with room to spare.
constexpr size_t libz_deflate_state_room = 16 * 1024;

// What the library asks for at deflateInit2: its state, the window and the chain table
// (two bytes per window position each), the hash heads (two bytes each, 2^(memLevel+7) of
// them) and the pending buffer (four bytes per symbol, 2^(memLevel+6) symbols), each
// rounded up to the allocation alignment.
size_t libz_deflate_arena(int window_bits, int mem_level)
{
	if (window_bits < 0)
		window_bits = -window_bits;
	if (window_bits == 8)
		window_bits = 9;
	if (window_bits < 9 || window_bits > 15 || mem_level < 1 || mem_level > 9)
		return 0;
	size_t window = (size_t)1 << window_bits;
	return libz_deflate_state_room + 2 * window + 2 * window + 2 * ((size_t)1 << (mem_level + 7)) +
	       4 * ((size_t)1 << (mem_level + 6)) + 5 * LIBZ_ALIGN;
}

extern "C" voidpf libz_alloc(voidpf opaque, uInt items, uInt size)
{
	libz_workspace *ws = (libz_workspace *)opaque;
	size_t bytes;

	if (__builtin_mul_overflow((size_t)items, (size_t)size, &bytes))
		return Z_NULL;
	bytes = (bytes + LIBZ_ALIGN - 1) & ~(size_t)(LIBZ_ALIGN - 1);
	if (bytes > ws->arena_size - ws->used)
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
	return sizeof(libz_workspace) + libz_arena_size;
}

int libz_inflate_init(void *workspace, int window_bits)
{
	libz_workspace *ws = ws_of(workspace);
	z_stream *s = &ws->strm;

	ws->used = 0;
	ws->arena_size = libz_arena_size;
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

namespace {

// The library counts in 32-bit units: feed at most that much per call.
template <typename Step> int libz_run(void *workspace, struct libz_io *io, int flush, Step step)
{
	z_stream *s = &ws_of(workspace)->strm;
	unsigned long in = io->avail_in > 0xffffffffUL ? 0xffffffffUL : io->avail_in;
	unsigned long out = io->avail_out > 0xffffffffUL ? 0xffffffffUL : io->avail_out;
	libz_io clipped = *io;
	clipped.avail_in = in;
	clipped.avail_out = out;
	copy_in(s, &clipped);
	kernel_neon_begin();
	int ret = step(s, flush);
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

} // namespace

int libz_inflate(void *workspace, struct libz_io *io, int flush)
{
	return libz_run(workspace, io, flush, [](z_stream *s, int f) { return LIBCALL(inflate)(s, f); });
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

size_t libz_deflate_workspace_size(int window_bits, int mem_level)
{
	size_t arena = libz_deflate_arena(window_bits, mem_level);
	return arena ? sizeof(libz_workspace) + arena : 0;
}

int libz_deflate_init(void *workspace, int level, int window_bits, int mem_level, int strategy)
{
	libz_workspace *ws = ws_of(workspace);
	z_stream *s = &ws->strm;

	ws->used = 0;
	ws->arena_size = libz_deflate_arena(window_bits, mem_level);
	if (!ws->arena_size)
		return Z_STREAM_ERROR;
	s->next_in = Z_NULL;
	s->avail_in = 0;
	s->zalloc = libz_alloc;
	s->zfree = libz_free;
	s->opaque = ws;
	kernel_neon_begin();
	int ret = LIBCALL(deflateInit2_)(s, level, Z_DEFLATED, window_bits, mem_level, strategy, ZLIB_VERSION,
					 (int)sizeof(z_stream));
	kernel_neon_end();
	return ret;
}

int libz_deflate(void *workspace, struct libz_io *io, int flush)
{
	return libz_run(workspace, io, flush, [](z_stream *s, int f) { return LIBCALL(deflate)(s, f); });
}

int libz_deflate_reset(void *workspace)
{
	kernel_neon_begin();
	int ret = LIBCALL(deflateReset)(&ws_of(workspace)->strm);
	kernel_neon_end();
	return ret;
}

int libz_deflate_end(void *workspace)
{
	kernel_neon_begin();
	int ret = LIBCALL(deflateEnd)(&ws_of(workspace)->strm);
	kernel_neon_end();
	return ret;
}
