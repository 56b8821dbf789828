// Compressed images as the boot-time unpackers get them: the method is chosen by the magic
// at the start, as for an initramfs, and the stream is decompressed three ways, which must
// agree: from memory with the output handed on in pieces, read in pieces through the fill
// callback, and into an output buffer of exactly the size the first way produced, so that
// any byte written past it is caught. The first byte of the input sets the piece size of
// the fill callback; the rest is the stream.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_kernel.h"

#include <ombri/decompress/generic.h>
#include <ombri/string.h>
#include <ombri/vmalloc.h>

namespace {

// Output beyond this is refused by the flush callback: the run fails, as it does when the
// unpacker's destination is full.
constexpr size_t max_output = 16 << 20;
// The largest piece each method may hand to flush: its own output buffer.
constexpr size_t gzip_piece = 0x8000, lz4_piece = 8 << 20;

struct run {
	std::vector<unsigned char> out;
	size_t max_piece = 0;
	bool error_called = false;
	const unsigned char *in = nullptr;
	size_t in_len = 0, in_pos = 0, fill_piece = 0;
};
run *cur;

long flush_out(void *buf, unsigned long len)
{
	FUZZ_CHECK(buf != nullptr);
	if (cur->out.size() + len > max_output)
		return -1;
	if ((size_t)len > cur->max_piece)
		cur->max_piece = (size_t)len;
	const unsigned char *p = (const unsigned char *)buf;
	cur->out.insert(cur->out.end(), p, p + len);
	return (long)len;
}

long fill_in(void *buf, unsigned long len)
{
	size_t n = std::min<size_t>({len, cur->fill_piece, cur->in_len - cur->in_pos});
	memcpy(buf, cur->in + cur->in_pos, n);
	cur->in_pos += n;
	return (long)n;
}

void note_error(char *msg)
{
	FUZZ_CHECK(msg && strlen(msg) > 0);
	cur->error_called = true;
}

int decompress(decompress_fn *fn, run &r, unsigned char *in, long len, bool fill, unsigned char *outbuf,
	       long *pos)
{
	cur = &r;
	r.in = in;
	r.in_len = (size_t)len;
	int ret = fn(fill ? nullptr : in, fill ? 0 : len, fill ? fill_in : nullptr, outbuf ? nullptr : flush_out,
		     outbuf, pos, note_error);
	cur = nullptr;
	FUZZ_CHECK_MSG(ret == 0 || ret == -1, "result %d", ret);
	FUZZ_CHECK(!(ret == 0 && r.error_called));
	return ret;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::boot_slab();
	// The unpackers' windows come from vmalloc. Map the largest before the first input is
	// watched, so that the kernel page tables under the window exist, and twice, so that the
	// per-CPU spare record a split of the free space uses is there again; freed areas are
	// purged after each run, so that the next reuses the same addresses and records.
	for (int round = 0; round < 2; round++) {
		vfree(vmalloc(2 * lz4_piece + (1 << 20)));
		vm_unmap_aliases();
	}
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return -1;
	const size_t piece = 1 + data[0] * 67;
	const long len = (long)size - 1;
	// The stream in a buffer of exactly its length.
	unsigned char *in = (unsigned char *)malloc(size);
	memcpy(in, data + 1, (size_t)len);

	const char *name = nullptr;
	decompress_fn *fn = decompress_method(in, len, &name);
	FUZZ_CHECK(!fn || name);
	if (!fn) {
		free(in);
		return 0;
	}
	const bool is_gzip = !strcmp(name, "gzip");
	fuzz::heap_watch watch;

	run flushed;
	long pos = -1;
	int ret = decompress(fn, flushed, in, len, false, nullptr, &pos);
	vm_unmap_aliases();
	FUZZ_CHECK(flushed.max_piece <= (is_gzip ? gzip_piece : lz4_piece));
	if (ret == 0)
		FUZZ_CHECK_MSG(pos >= 0 && pos <= len, "consumed %ld of %ld bytes", pos, len);

	run filled;
	filled.fill_piece = is_gzip ? piece : SIZE_MAX;
	long fpos = -1;
	int fret = decompress(fn, filled, in, len, true, nullptr, &fpos);
	vm_unmap_aliases();
	if (ret == 0 && fret == 0)
		FUZZ_CHECK(filled.out == flushed.out);

	// Into a buffer of the caller's: exactly what the pieces added up to; for LZ4, whose
	// pieces need a buffer larger than the allocator gives, the most a stream of this
	// length can produce (a byte of input gives at most 255 of output).
	size_t room = ret == 0 ? flushed.out.size() : is_gzip ? 0 : 256 * (size_t)len + 128;
	if (ret == 0 || !is_gzip) {
		unsigned char *out = (unsigned char *)malloc(room ? room : 1);
		run direct;
		long dpos = -1;
		int dret = decompress(fn, direct, in, len, false, out, &dpos);
		if (ret == 0) {
			FUZZ_CHECK(dret == 0 && dpos == pos);
			FUZZ_CHECK(memcmp(out, flushed.out.data(), room) == 0);
		} else if (dret == 0) {
			FUZZ_CHECK_MSG(dpos >= 0 && dpos <= len, "consumed %ld of %ld bytes", dpos, len);
		}
		free(out);
	}
	vm_unmap_aliases();
	watch.check();
	free(in);
	return 0;
}
