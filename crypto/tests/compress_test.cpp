// The compressors against the real tools: our output restored by Python's zlib, liblzo2,
// python3-lzo, python3-lz4 and the zstd program, and their output restored by us; a
// destination one byte short refused everywhere with nothing written past it; acomp over
// every synchronous compressor; the SIMD-less contexts refused.
#include <gtest/gtest.h>

#include <lzo/lzo1x.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <unistd.h>

#include "crypto_fixture.h"

#include <asm/neon.h>
#include <ombri/crypto/acompress.h>
#include <ombri/errno.h>
#include <ombri/scatterlist.h>

using namespace crypto_test;

namespace {

using bytes = std::vector<u8>;

// Runs a shell command with data on its standard input and returns its standard output.
bytes peer(const std::string &cmd, const bytes &in, int *status = nullptr)
{
	char in_path[] = "/tmp/ombri-comp-in-XXXXXX";
	char out_path[] = "/tmp/ombri-comp-out-XXXXXX";
	int in_fd = mkstemp(in_path), out_fd = mkstemp(out_path);
	EXPECT_GE(in_fd, 0);
	EXPECT_GE(out_fd, 0);
	EXPECT_EQ(write(in_fd, in.data(), in.size()), (ssize_t)in.size());
	close(in_fd);
	close(out_fd);
	std::string full = cmd + " < " + in_path + " > " + out_path;
	int rc = system(full.c_str());
	if (status)
		*status = rc;
	else
		EXPECT_EQ(rc, 0) << full;
	std::ifstream f(out_path, std::ios::binary);
	bytes out((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
	unlink(in_path);
	unlink(out_path);
	return out;
}

std::string py(const std::string &script) { return "/usr/bin/python3 -c \"" + script + "\""; }

const std::string py_io = "import sys; d = sys.stdin.buffer.read(); w = sys.stdout.buffer.write; ";

std::string py_raw_inflate() { return py(py_io + "import zlib; o = zlib.decompressobj(-15); w(o.decompress(d) + o.flush())"); }
std::string py_zlib_inflate() { return py(py_io + "import zlib; w(zlib.decompress(d))"); }
std::string py_lzo_decompress(size_t n)
{
	return py(py_io + "import lzo; w(lzo.decompress(d, False, " + std::to_string(n ? n : 1) + "))");
}
std::string py_lz4_decompress(size_t n)
{
	return py(py_io + "import lz4.block; w(lz4.block.decompress(d, uncompressed_size=" + std::to_string(n) + "))");
}

bytes random_bytes(size_t n, unsigned seed)
{
	std::mt19937 rng(seed);
	bytes b(n);
	for (auto &v : b)
		v = (u8)rng();
	return b;
}

// Text-like data: words from a small vocabulary, so every compressor finds matches near and
// far, with zero runs between.
bytes mixed_bytes(size_t n, unsigned seed)
{
	static const char *const words[] = {"page ", "swap ", "zero ", "compress ", "kernel ", "lru ", "anon "};
	std::mt19937 rng(seed);
	bytes b;
	while (b.size() < n) {
		if (rng() % 9 == 0) {
			b.insert(b.end(), rng() % 300, 0);
			continue;
		}
		const char *w = words[rng() % 7];
		b.insert(b.end(), w, w + strlen(w));
	}
	b.resize(n);
	return b;
}

struct input {
	const char *name;
	bytes data;
};

const std::vector<input> &inputs()
{
	static const std::vector<input> all = {
		{"empty", {}},
		{"one byte", {0x5a}},
		{"random 4 KiB", random_bytes(4096, 1)},
		{"zero 4 KiB", bytes(4096, 0)},
		{"mixed 4 KiB", mixed_bytes(4096, 2)},
		{"zero 128 KiB", bytes(131072, 0)},
		{"mixed 128 KiB", mixed_bytes(131072, 3)},
		{"random 128 KiB", random_bytes(131072, 4)},
	};
	return all;
}

// Legacy transform calls, each in a kernel task.
struct comp {
	struct crypto_comp *tfm = nullptr;
	explicit comp(const char *name)
	{
		run_task([&] { tfm = crypto_alloc_comp(name, 0, 0); });
		EXPECT_FALSE(IS_ERR(tfm)) << name;
	}
	~comp()
	{
		run_task([&] { crypto_free_comp(tfm); });
	}
	int compress(const bytes &in, u8 *dst, unsigned int *dlen)
	{
		int ret;
		run_task([&] { ret = crypto_comp_compress(tfm, in.data(), (unsigned int)in.size(), dst, dlen); });
		return ret;
	}
	int decompress(const bytes &in, u8 *dst, unsigned int *dlen)
	{
		int ret;
		run_task([&] { ret = crypto_comp_decompress(tfm, in.data(), (unsigned int)in.size(), dst, dlen); });
		return ret;
	}
	bytes compressed(const bytes &in)
	{
		bytes out(in.size() * 2 + 1024);
		unsigned int dlen = (unsigned int)out.size();
		EXPECT_EQ(compress(in, out.data(), &dlen), 0);
		out.resize(dlen);
		return out;
	}
	bytes restored(const bytes &in, size_t room)
	{
		bytes out(room + 1);
		unsigned int dlen = (unsigned int)room;
		EXPECT_EQ(decompress(in, out.data(), &dlen), 0);
		out.resize(dlen);
		return out;
	}
};

bytes liblzo_restore(const bytes &in, size_t room)
{
	bytes out(room + 1);
	lzo_uint len = room;
	EXPECT_EQ(lzo1x_decompress_safe(in.data(), in.size(), out.data(), &len, nullptr), LZO_E_OK);
	out.resize(len);
	return out;
}

struct Compress : testing::Test {
	void SetUp() override { machine_up(); }
};

// Each algorithm's output, restored by the real tools.
TEST_F(Compress, OurOutputIsRestoredByThePeers)
{
	struct peer_case {
		const char *alg;
		std::function<bytes(const bytes &, size_t)> restore;
	};
	const std::vector<peer_case> cases = {
		{"deflate", [](const bytes &c, size_t) { return peer(py_raw_inflate(), c); }},
		{"lzo", [](const bytes &c, size_t n) { return peer(py_lzo_decompress(n), c); }},
		{"lzo", liblzo_restore},
		{"lzo-rle", [](const bytes &c, size_t n) { return peer(py_lzo_decompress(n), c); }},
		{"lzo-rle", liblzo_restore},
		{"lz4", [](const bytes &c, size_t n) { return peer(py_lz4_decompress(n), c); }},
		{"zstd", [](const bytes &c, size_t) { return peer("zstd -q -d -c", c); }},
	};
	for (const auto &pc : cases) {
		comp c(pc.alg);
		for (const auto &in : inputs()) {
			bytes z = c.compressed(in.data);
			EXPECT_EQ(pc.restore(z, in.data.size()), in.data) << pc.alg << ", " << in.name;
			EXPECT_EQ(c.restored(z, in.data.size()), in.data) << pc.alg << ", " << in.name;
		}
	}
}

// The peers' output restored by our decompressors: Python's raw deflate with the 2 KiB
// window, python3-lzo's LZO1X-1 by both LZO decompressors, python3-lz4's blocks and the
// zstd program's frames.
TEST_F(Compress, ThePeersOutputIsRestoredByUs)
{
	struct peer_case {
		const char *alg;
		std::function<std::string(size_t)> compressor;
	};
	const std::vector<peer_case> cases = {
		{"deflate", [](size_t) { return py(py_io + "import zlib; o = zlib.compressobj(6, zlib.DEFLATED, -11); w(o.compress(d) + o.flush())"); }},
		{"lzo", [](size_t) { return py(py_io + "import lzo; w(lzo.compress(d, 1, False))"); }},
		{"lzo-rle", [](size_t) { return py(py_io + "import lzo; w(lzo.compress(d, 1, False))"); }},
		{"lz4", [](size_t) { return py(py_io + "import lz4.block; w(lz4.block.compress(d, store_size=False))"); }},
		{"zstd", [](size_t) { return std::string("zstd -q -3 -c"); }},
	};
	for (const auto &pc : cases) {
		comp c(pc.alg);
		for (const auto &in : inputs()) {
			bytes z = peer(pc.compressor(in.data.size()), in.data);
			EXPECT_EQ(c.restored(z, in.data.size()), in.data) << pc.alg << ", " << in.name;
		}
	}
}

// A destination that holds the output exactly takes it; one byte less is refused, and an
// allocation of exactly that size shows any write past it. Zstandard wants room beyond its
// result while it works (a block it cannot shrink goes out raw), so only the short side
// holds for it.
TEST_F(Compress, OneByteTooFewIsRefused)
{
	const std::vector<std::pair<const char *, bool>> cases = {
		{"deflate", true}, {"lzo", true}, {"lzo-rle", true}, {"lz4", true}, {"zstd", false},
	};
	for (const auto &[alg, exact_fits] : cases) {
		comp c(alg);
		for (const auto &in : inputs()) {
			size_t n = c.compressed(in.data).size();
			std::unique_ptr<u8[]> exact(new u8[n]);
			unsigned int dlen = (unsigned int)n;
			if (exact_fits) {
				EXPECT_EQ(c.compress(in.data, exact.get(), &dlen), 0) << alg << ", " << in.name;
				EXPECT_EQ(dlen, n) << alg << ", " << in.name;
			}
			std::unique_ptr<u8[]> short_by_one(new u8[n - 1]);
			dlen = (unsigned int)(n - 1);
			EXPECT_EQ(c.compress(in.data, short_by_one.get(), &dlen), -EINVAL) << alg << ", " << in.name;

			// And the same on the way back, for inputs that restore to something.
			if (in.data.empty())
				continue;
			bytes z = c.compressed(in.data);
			std::unique_ptr<u8[]> restore_short(new u8[in.data.size() - 1]);
			dlen = (unsigned int)(in.data.size() - 1);
			EXPECT_EQ(c.decompress(z, restore_short.get(), &dlen), -EINVAL) << alg << ", " << in.name;
		}
	}
}

// LZO-RLE codes a zero run as one literal zero and a match at distance 1, ahead of its match
// search (which would have taken the earlier run at distance 5 in the first case); runs of
// fewer than four zeros stay literal. The streams are spelt out byte by byte and restored by
// liblzo2.
TEST_F(Compress, LzoRleCodesZeroRunsAsDistanceOneMatches)
{
	const std::vector<std::pair<bytes, bytes>> cases = {
		// Literal 0 and a 3-byte match; "A", 0 riding on that match's low bits and a 4-byte
		// match; six literals; the end.
		{{0, 0, 0, 0, 0x41, 0, 0, 0, 0, 0, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47},
		 {0x12, 0x00, 0x42, 0x00, 0x41, 0x00, 0x60, 0x00, 0x03, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x11, 0x00,
		  0x00}},
		// Three zeros: no run.
		{{1, 2, 3, 0, 0, 0, 4, 5, 6, 7}, {0x1b, 1, 2, 3, 0, 0, 0, 4, 5, 6, 7, 0x11, 0x00, 0x00}},
		// A run long enough for a 3-byte match with its length in the first byte.
		{{0x41, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x46},
		 {0x13, 0x41, 0x00, 0x27, 0x01, 0x00, 0x46, 0x11, 0x00, 0x00}},
	};
	comp rle("lzo-rle"), lzo("lzo");
	for (const auto &[in, stream] : cases) {
		EXPECT_EQ(rle.compressed(in), stream);
		EXPECT_EQ(liblzo_restore(stream, in.size()), in);
	}
	// A zero page: one literal zero (2 bytes), a distance-1 match of 4095 with its length
	// extension (1 + 16 + 2 bytes), the end marker (3).
	bytes zero(4096, 0);
	EXPECT_EQ(rle.compressed(zero).size(), 24u);
}

// The farthest match LZO1X codes reaches 49151 bytes back: 256 random bytes repeated at
// that distance are taken as a match (and restored by liblzo2), a byte farther they go out
// as literals again. The filler between matches itself, so the search reaches the repeat.
TEST_F(Compress, LzoRleMatchesReachBack49151Bytes)
{
	comp rle("lzo-rle");
	std::vector<size_t> sizes;
	for (size_t distance : {49151, 49152}) {
		bytes head = random_bytes(256, 11);
		bytes in = head;
		for (size_t i = in.size(); i < distance; i++)
			in.push_back((u8)("ab"[i & 1]));
		in.insert(in.end(), head.begin(), head.end());
		bytes z = rle.compressed(in);
		EXPECT_EQ(liblzo_restore(z, in.size()), in) << distance;
		sizes.push_back(z.size());
	}
	EXPECT_LT(sizes[0], 256u + 600) << "the repeat is a match";
	EXPECT_GE(sizes[1], sizes[0] + 250) << "the repeat is literal";
}

// "lzo" keeps a worst-case scratch area for inputs up to 128 KiB: a destination below the
// worst case is served through it there, refused past it; a worst-case destination is
// served at any length.
TEST_F(Compress, LzoScratchServesInputsUpTo128KiB)
{
	comp lzo("lzo");
	for (const auto &[len, want] : std::vector<std::pair<size_t, int>>{{131072, 0}, {131073, -EINVAL}}) {
		bytes in(len, 0);
		std::unique_ptr<u8[]> small(new u8[4096]);
		unsigned int dlen = 4096;
		EXPECT_EQ(lzo.compress(in, small.get(), &dlen), want) << len;
		if (!want)
			EXPECT_EQ(liblzo_restore(bytes(small.get(), small.get() + dlen), len), in);
		bytes worst(len + len / 16 + 64 + 3);
		dlen = (unsigned int)worst.size();
		EXPECT_EQ(lzo.compress(in, worst.data(), &dlen), 0) << len;
	}
}

// "zlib-deflate" output carries the zlib header and Adler-32 trailer that Python checks.
TEST_F(Compress, ZlibDeflateCarriesHeaderAndTrailer)
{
	bytes in = mixed_bytes(8192, 5);
	bytes out(16384);
	unsigned int dlen = 0;
	run_task([&] {
		struct crypto_acomp *tfm = crypto_alloc_acomp("zlib-deflate", 0, 0);
		ASSERT_FALSE(IS_ERR(tfm));
		struct acomp_req *req = acomp_request_alloc(tfm);
		ASSERT_NE(req, nullptr);
		struct scatterlist src, dst;
		sg_init_one(&src, in.data(), (unsigned int)in.size());
		sg_init_one(&dst, out.data(), (unsigned int)out.size());
		acomp_request_set_params(req, &src, &dst, (unsigned int)in.size(), (unsigned int)out.size());
		EXPECT_EQ(crypto_acomp_compress(req), 0);
		dlen = req->dlen;
		acomp_request_free(req);
		crypto_free_acomp(tfm);
	});
	out.resize(dlen);
	ASSERT_GT(out.size(), 6u);
	// CMF 0x78: deflate with a 32 KiB window; FLG makes the pair a multiple of 31.
	EXPECT_EQ(out[0], 0x78);
	EXPECT_EQ(((out[0] << 8) | out[1]) % 31, 0);
	EXPECT_EQ(peer(py_zlib_inflate(), out), in);
	bytes adler = peer(py(py_io + "import zlib, struct; w(struct.pack('>I', zlib.adler32(d)))"), in);
	EXPECT_EQ(bytes(out.end() - 4, out.end()), adler);
}

// Every synchronous compressor through acomp: 131,072 bytes there and back, over
// scatterlists of single pages.
TEST_F(Compress, AcompOverEveryScompRoundTrips)
{
	bytes in = mixed_bytes(131072, 6);
	for (const char *alg : {"deflate", "zlib-deflate", "lzo", "lzo-rle", "lz4", "zstd"}) {
		bytes z(in.size() + in.size() / 8 + 1024), back(in.size());
		run_task([&] {
			struct crypto_acomp *tfm = crypto_alloc_acomp(alg, 0, 0);
			ASSERT_FALSE(IS_ERR(tfm)) << alg;
			struct acomp_req *req = acomp_request_alloc(tfm);
			ASSERT_NE(req, nullptr);
			struct scatterlist src, dst;
			sg_init_one(&src, in.data(), (unsigned int)in.size());
			sg_init_one(&dst, z.data(), (unsigned int)z.size());
			acomp_request_set_params(req, &src, &dst, (unsigned int)in.size(), (unsigned int)z.size());
			EXPECT_EQ(crypto_acomp_compress(req), 0) << alg;
			unsigned int zlen = req->dlen;
			EXPECT_LT(zlen, in.size()) << alg;
			sg_init_one(&src, z.data(), zlen);
			sg_init_one(&dst, back.data(), (unsigned int)back.size());
			acomp_request_set_params(req, &src, &dst, zlen, (unsigned int)back.size());
			EXPECT_EQ(crypto_acomp_decompress(req), 0) << alg;
			EXPECT_EQ(req->dlen, in.size()) << alg;
			acomp_request_free(req);
			crypto_free_acomp(tfm);
		});
		EXPECT_EQ(back, in) << alg;
	}
}

// Inside another kernel-mode NEON section the SIMD libraries refuse; LZO, on general
// registers, goes on.
TEST_F(Compress, WithoutSimdOnlyLzoRuns)
{
	bytes in = mixed_bytes(4096, 7);
	const std::vector<std::pair<const char *, int>> cases = {
		{"deflate", -EINVAL}, {"lz4", -EINVAL}, {"zstd", -EINVAL}, {"lzo", 0}, {"lzo-rle", 0},
	};
	for (const auto &[alg, want] : cases) {
		comp c(alg);
		bytes z = c.compressed(in);
		bytes out(8192);
		int comp_ret = 0, decomp_ret = 0;
		run_task([&] {
			kernel_neon_begin();
			unsigned int dlen = (unsigned int)out.size();
			comp_ret = crypto_comp_compress(c.tfm, in.data(), (unsigned int)in.size(), out.data(), &dlen);
			dlen = (unsigned int)out.size();
			decomp_ret = crypto_comp_decompress(c.tfm, z.data(), (unsigned int)z.size(), out.data(), &dlen);
			kernel_neon_end();
		});
		EXPECT_EQ(comp_ret, want) << alg;
		EXPECT_EQ(decomp_ret, want) << alg;
	}
}

// Corrupt input is -EINVAL, never a crash or a write past the destination.
TEST_F(Compress, CorruptInputIsRefused)
{
	const std::vector<std::pair<const char *, bytes>> cases = {
		{"deflate", {0xff, 0xff, 0xff, 0xff}},
		{"lzo", {0x11, 0x00}},             // the end marker cut short
		{"lzo-rle", {0x20, 0x00, 0x00, 0x11, 0x00, 0x00}}, // a match before any output
		{"lz4", {0xf0, 0x01}},             // a literal length running off the end
		{"zstd", {0x28, 0xb5, 0x2f, 0xfd, 0x00}},
	};
	for (const auto &[alg, data] : cases) {
		comp c(alg);
		std::unique_ptr<u8[]> out(new u8[64]);
		unsigned int dlen = 64;
		EXPECT_EQ(c.decompress(data, out.get(), &dlen), -EINVAL) << alg;
	}
}

} // namespace
