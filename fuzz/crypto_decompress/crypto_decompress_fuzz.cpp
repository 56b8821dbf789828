// The six decompressors as their users reach them: "deflate", "lzo", "lzo-rle", "lz4" and
// "zstd" through the legacy compressor front end, "zlib-deflate" through acomp over its
// synchronous compressor. The first input byte picks the algorithm, the next two (little
// endian) the destination's room; the rest is the compressed data, in a buffer of exactly its
// size, and the destination is exactly the room, so a read or write outside either is caught.
//
// Afterwards the result is 0 with at most the room produced, or -EINVAL, and nothing leaked.
#include <cstring>
#include <memory>

#include "fuzz_kernel.h"

#include <ombri/crypto.h>
#include <ombri/crypto/acompress.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/scatterlist.h>

#include "../../crypto/internal.h"

namespace {

const char *const legacy_names[] = {"deflate", "lzo", "lzo-rle", "lz4", "zstd"};
constexpr unsigned int legacy_count = 5;

struct crypto_comp *legacy[legacy_count];
struct crypto_acomp *zlib_tfm;
// Made once, as a compressed-swap user keeps its request: a request's context holds the
// streams' virtually mapped workspaces, whose mapping records are given back lazily.
struct acomp_req *zlib_req;

void setup()
{
	static bool done;
	if (done)
		return;
	done = true;
	FUZZ_CHECK(deflate_mod_init() == 0);
	FUZZ_CHECK(lzo_mod_init() == 0);
	FUZZ_CHECK(lzorle_mod_init() == 0);
	FUZZ_CHECK(lz4_mod_init() == 0);
	FUZZ_CHECK(zstd_mod_init() == 0);
	for (unsigned int i = 0; i < legacy_count; i++) {
		legacy[i] = crypto_alloc_comp(legacy_names[i], 0, 0);
		FUZZ_CHECK(!IS_ERR(legacy[i]));
	}
	zlib_tfm = crypto_alloc_acomp("zlib-deflate", 0, 0);
	FUZZ_CHECK(!IS_ERR(zlib_tfm));
	zlib_req = acomp_request_alloc(zlib_tfm);
	FUZZ_CHECK(zlib_req);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::boot_slab();
	fuzz::quiet_console();
	setup();
	if (size < 3)
		return 0;
	unsigned int which = data[0] % (legacy_count + 1);
	unsigned int room = data[1] | (unsigned int)data[2] << 8;
	size_t len = size - 3;
	std::unique_ptr<u8[]> src(new u8[len ? len : 1]);
	memcpy(src.get(), data + 3, len);
	std::unique_ptr<u8[]> dst(new u8[room ? room : 1]);

	fuzz::heap_watch heap;
	unsigned int dlen = room;
	int ret;
	if (which < legacy_count) {
		ret = crypto_comp_decompress(legacy[which], src.get(), (unsigned int)len, dst.get(), &dlen);
	} else {
		struct acomp_req *req = zlib_req;
		struct scatterlist in, out;
		sg_init_one(&in, src.get(), (unsigned int)len);
		sg_init_one(&out, dst.get(), room);
		// A request names a destination of some room: acomp refuses none at all.
		acomp_request_set_params(req, &in, &out, (unsigned int)len, room);
		ret = crypto_acomp_decompress(req);
		dlen = req->dlen;
		if (!len || !room) {
			FUZZ_CHECK(ret == -EINVAL);
			heap.check();
			return 0;
		}
	}
	FUZZ_CHECK_MSG(ret == 0 || ret == -EINVAL, "%s gave %d", which < legacy_count ? legacy_names[which] : "zlib-deflate",
		       ret);
	if (!ret)
		FUZZ_CHECK_MSG(dlen <= room, "%u bytes into %u", dlen, room);
	heap.check();
	return 0;
}
