// The boot-time decompressors on streams made by the real gzip and lz4 tools.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>
#include <unistd.h>

#include "scratch_dir.h"

#include <ombri/decompress/generic.h>
#include <ombri/zlib.h>
#include <ombri/lz4.h>
#include <ombri/string.h>

#include "../../mm/tests/page_alloc_fixture.h"

namespace {

// Chunk records and unpacking windows come from vmalloc.
::testing::Environment *const memory = ::testing::AddGlobalTestEnvironment(new page_alloc_test::memory_environment);

using bytes = std::vector<unsigned char>;

std::string tmpdir() { return test_scratch::scratch_dir("decompress_test"); }

void write_file(const std::string &path, const bytes &data)
{
	// The stream's destructor flushes and closes the file on return, so the data is on disk before
	// a tool is started on it.
	std::ofstream f(path, std::ios::binary);
	f.write((const char *)data.data(), (std::streamsize)data.size());
}

bytes read_file(const std::string &path)
{
	// A file that cannot be opened gives an empty vector and no error.
	std::ifstream f(path, std::ios::binary);
	return bytes(std::istreambuf_iterator<char>(f), {});
}

// Compressible data with some noise: text runs and random stretches.
bytes sample(size_t n, unsigned seed)
{
	std::mt19937 rng(seed);
	bytes v;
	static const char text[] = "the quick brown fox jumps over the lazy dog ";
	while (v.size() < n) {
		// About three passes in four add 40 bytes of text, the others 64 random bytes. The size
		// test in each inner loop stops the result at exactly n, and the same seed gives the same
		// data.
		if (rng() % 4) {
			for (int i = 0; i < 40 && v.size() < n; i++)
				v.push_back((unsigned char)text[(v.size() + i) % (sizeof(text) - 1)]);
		} else {
			for (int i = 0; i < 64 && v.size() < n; i++)
				v.push_back((unsigned char)rng());
		}
	}
	return v;
}

// Runs the real tool on data; returns its output.
bytes run_tool(const std::string &cmd, const bytes &data, const std::string &name = "input")
{
	std::string in = tmpdir() + "/" + name, out = tmpdir() + "/out";
	write_file(in, data);
	// The input goes in as a named file, not through a pipe, because gzip without -n stores that
	// name in its header. The output file is reused, so each call overwrites the last one's
	// result.
	std::string full = cmd + " " + in + " > " + out;
	EXPECT_EQ(std::system(full.c_str()), 0) << full;
	return read_file(out);
}

// The decompressors take plain function pointers with no context argument, so the callbacks leave
// their results in globals. Whoever calls a decompressor directly, without run, has to clear what
// it means to check.
std::string last_error;
void record_error(char *msg) { last_error = msg; }

bytes sink;
long to_sink(void *p, unsigned long n)
{
	sink.insert(sink.end(), (unsigned char *)p, (unsigned char *)p + n);
	return (long)n;
}

// Reports one byte fewer than it was offered, which the decompressors must treat as a failed
// write.
long refuse(void *p, unsigned long n) { return (long)n - 1; }

// Feeds a stream through fill. gzip takes whatever each call gives, so it gets awkward
// pieces; the LZ4 reader asks for exact amounts and counts a short read as the end.
const bytes *fill_src;
size_t fill_pos;
// run sets this for each call, and it is true only for gunzip.
bool fill_in_pieces;
long from_source(void *p, unsigned long n)
{
	// At the end of the source this comes to 0, which tells the reader that the input is
	// exhausted.
	size_t take = std::min<size_t>(n, fill_src->size() - fill_pos);
	// Pieces are at most 1000 to 1776 bytes, and the size changes with the position, so refills
	// fall at uneven points of the stream.
	if (fill_in_pieces)
		take = std::min<size_t>(take, 1000 + fill_pos % 777);
	memcpy(p, fill_src->data() + fill_pos, take);
	fill_pos += take;
	return (long)take;
}

struct result {
	int rc;
	// The number of input bytes consumed, as the decompressor reports it.
	long pos;
	bytes out;
	std::string error;
};

// in is taken by value, and fill_src points at that copy, so from_source may only be used while
// run is active.
result run(decompress_fn *fn, bytes in, bool via_fill = false)
{
	result r{};
	sink.clear();
	last_error.clear();
	fill_src = &in;
	fill_pos = 0;
	fill_in_pieces = fn == gunzip;
	// The input comes either through fill, with a null buffer and length 0, or as one whole buffer
	// with no fill. Output goes through to_sink in both forms.
	r.rc = via_fill ? fn(nullptr, 0, from_source, to_sink, nullptr, &r.pos, record_error)
			: fn(in.data(), (long)in.size(), nullptr, to_sink, nullptr, &r.pos, record_error);
	r.out = sink;
	r.error = last_error;
	return r;
}

bytes cat(std::initializer_list<bytes> parts)
{
	bytes v;
	for (auto &p : parts)
		v.insert(v.end(), p.begin(), p.end());
	return v;
}

} // namespace

TEST(DecompressMethod, FindsByMagic)
{
	struct {
		bytes magic;
		const char *name;
		decompress_fn *fn;
	} cases[] = {
		{ { 0x1f, 0x8b }, "gzip", gunzip }, { { 0x1f, 0x9e }, "gzip", gunzip },
		{ { 0x42, 0x5a }, "bzip2", nullptr }, { { 0x5d, 0x00 }, "lzma", nullptr },
		{ { 0xfd, 0x37 }, "xz", nullptr }, { { 0x89, 0x4c }, "lzo", nullptr },
		{ { 0x02, 0x21 }, "lz4", unlz4 }, { { 0x12, 0x34 }, nullptr, nullptr },
	};
	for (auto &c : cases) {
		const char *name = "unset";
		// A null function with a name means the format is recognised but has no decompressor here,
		// as for xz. Only an unknown magic clears the name as well.
		EXPECT_EQ(decompress_method(c.magic.data(), 2, &name), c.fn);
		if (c.name)
			EXPECT_STREQ(name, c.name);
		else
			EXPECT_EQ(name, nullptr);
	}
	const char *name = "unset";
	const unsigned char one = 0x1f;
	// One byte cannot hold a magic, so the answer is the same as for an unknown format, even
	// though 0x1f begins a gzip one.
	EXPECT_EQ(decompress_method(&one, 1, &name), nullptr);
	EXPECT_EQ(name, nullptr);
}

TEST(Gunzip, RealGzipWithAndWithoutFileName)
{
	bytes data = sample(300000, 1);
	for (const char *cmd : { "gzip -c -9", "gzip -c -n -1" }) {
		bytes gz = run_tool(cmd, data);
		ASSERT_GT(gz.size(), 10u);
		// Bit 0x8 of the flags byte says that a file name follows the header. Checking it makes
		// sure the two commands really produce the two header forms this test is about.
		EXPECT_EQ((gz[3] & 0x8) != 0, std::string(cmd).find("-n") == std::string::npos);
		for (bool via_fill : { false, true }) {
			result r = run(gunzip, gz, via_fill);
			EXPECT_EQ(r.rc, 0) << cmd << " " << r.error;
			EXPECT_EQ(r.out, data);
			// The position covers the whole member, trailer included, not just the deflate data.
			EXPECT_EQ(r.pos, (long)gz.size());
		}
	}
}

TEST(Gunzip, ConcatenatedMembersAndZeroPaddingWalkedByPosition)
{
	bytes a = sample(50000, 2), b = sample(70000, 3);
	// The first member carries a file name and the second does not, so the walk crosses both
	// header forms.
	bytes stream = cat({ run_tool("gzip -c", a, "a"), run_tool("gzip -c -n", b, "b"), bytes(512, 0) });
	// As the initramfs unpacker walks it: member by member, skipping zero padding.
	bytes all;
	size_t off = 0;
	int members = 0;
	while (off < stream.size()) {
		// A gzip member begins with 0x1f, so a zero byte at a member boundary can only be padding.
		if (stream[off] == 0) {
			off++;
			continue;
		}
		long pos = 0;
		sink.clear();
		ASSERT_EQ(gunzip(stream.data() + off, (long)(stream.size() - off), nullptr, to_sink, nullptr, &pos,
				 record_error), 0) << last_error;
		all.insert(all.end(), sink.begin(), sink.end());
		// The walk depends on an exact position: if the trailer were left out, the next step would
		// land inside it and not on the following member.
		off += (size_t)pos;
		members++;
	}
	EXPECT_EQ(members, 2);
	EXPECT_EQ(all, cat({ a, b }));
}

TEST(Gunzip, BadInputIsReported)
{
	bytes data = sample(100000, 4);
	bytes gz = run_tool("gzip -c -n", data);

	// A bare gzip header is 10 bytes, so 9 bytes are not taken for a gzip file at all, while
	// exactly 10 pass the header check and fail on the first read. Byte 2 is the compression
	// method, where deflate is 8. The old magic is refused here although decompress_method maps it
	// to gunzip.
	struct {
		const char *what;
		bytes in;
		const char *error;
	} cases[] = {
		{ "truncated", bytes(gz.begin(), gz.begin() + (long)gz.size() / 2), "read error" },
		{ "header only", bytes(gz.begin(), gz.begin() + 10), "read error" },
		{ "too short", bytes(gz.begin(), gz.begin() + 9), "Not a gzip file" },
		{ "not deflate", [&] { bytes v = gz; v[2] = 7; return v; }(), "Not a gzip file" },
		{ "old magic", [&] { bytes v = gz; v[1] = 0x9e; return v; }(), "Not a gzip file" },
		{ "name cut off", cat({ bytes(gz.begin(), gz.begin() + 3), { 0x08, 0, 0, 0, 0, 0, 3 }, { 'a', 'b' } }),
		  "header error" },
		// Comments are not handled: the comment text is taken for deflate data.
		{ "comment", [&] {
			  bytes v(gz.begin(), gz.begin() + 10);
			  // Sets the comment flag and places the text, with its terminating zero, between the
			  // header and the deflate data.
			  v[3] |= 0x10;
			  const char c[] = "a comment";
			  v.insert(v.end(), c, c + sizeof(c));
			  v.insert(v.end(), gz.begin() + 10, gz.end());
			  return v;
		  }(), "uncompression error" },
		{ "corrupt data", [&] { bytes v = gz; for (size_t i = 20; i < 60; i++) v[i] ^= 0x5a; return v; }(),
		  "uncompression error" },
	};
	for (auto &c : cases) {
		result r = run(gunzip, c.in);
		EXPECT_EQ(r.rc, -1) << c.what;
		EXPECT_EQ(r.error, c.error) << c.what;
	}

	sink.clear();
	// The input is good, so the only cause of failure is the callback's short count.
	EXPECT_EQ(gunzip(gz.data(), (long)gz.size(), nullptr, refuse, nullptr, nullptr, record_error), -1);
	EXPECT_EQ(last_error, "write error");
}

TEST(Gunzip, IntoACallerBuffer)
{
	bytes data = sample(40000, 5);
	bytes gz = run_tool("gzip -c", data);
	// Exactly the size of the output. Without a flush function nothing reports how much was
	// written, so the caller has to know the length beforehand.
	bytes out(data.size());
	long pos = 0;
	EXPECT_EQ(gunzip(gz.data(), (long)gz.size(), nullptr, nullptr, out.data(), &pos, record_error), 0);
	EXPECT_EQ(out, data);
	EXPECT_EQ(pos, (long)gz.size());
}

TEST(Gunzip, CutOffTrailerIsNotCountedAsRead)
{
	// The data is complete but the CRC and size after it are cut short: what was read never
	// reaches past the buffer, so a caller stepping over it stays inside.
	bytes data = sample(3000, 8);
	bytes gz = run_tool("gzip -n -c", data);
	// The trailer is eight bytes, four of CRC and four of size. The cuts leave 7, 3 and 0 of them;
	// each still returns 0 with the full data, and the position stops at the end of what was
	// given.
	for (size_t cut : {1u, 5u, 8u}) {
		bytes part(gz.begin(), gz.end() - (long)cut);
		result r = run(gunzip, part);
		EXPECT_EQ(r.rc, 0) << cut;
		EXPECT_EQ(r.out, data) << cut;
		EXPECT_EQ(r.pos, (long)part.size()) << cut;
	}
	result whole = run(gunzip, gz);
	EXPECT_EQ(whole.pos, (long)gz.size());
}

TEST(Unlz4, RealLegacyStreamsIncludingConcatenationAndPadding)
{
	// More than one 8 MiB chunk.
	bytes big = sample(9 * 1024 * 1024 + 123, 6), small = sample(5000, 7);
	bytes lz_big = run_tool("lz4 -l -c -q", big, "big"), lz_small = run_tool("lz4 -l -c -q -9", small, "small");
	ASSERT_EQ(lz_big[0], 0x02);
	ASSERT_EQ(lz_big[1], 0x21);
	for (bool via_fill : { false, true }) {
		result r = run(unlz4, lz_big, via_fill);
		EXPECT_EQ(r.rc, 0) << r.error;
		EXPECT_EQ(r.out, big);
		EXPECT_EQ(r.pos, (long)lz_big.size());
	}
	// The second stream's magic stands where the first would have its next chunk length, so the
	// reader has to recognise it there. The seven zero bytes end the data and are not counted in
	// the position.
	bytes two = cat({ lz_small, lz_big, bytes(7, 0) });
	result r = run(unlz4, two);
	EXPECT_EQ(r.rc, 0) << r.error;
	EXPECT_EQ(r.out, cat({ small, big }));
	EXPECT_EQ(r.pos, (long)(lz_small.size() + lz_big.size()));

	bytes out(small.size());
	long pos = 0;
	EXPECT_EQ(unlz4(lz_small.data(), (long)lz_small.size(), nullptr, nullptr, out.data(), &pos, record_error), 0);
	EXPECT_EQ(out, small);
}

TEST(Unlz4, BadInputIsReported)
{
	bytes data = sample(200000, 8);
	bytes lz = run_tool("lz4 -l -c -q", data);
	// Keeps the four magic bytes and replaces the first chunk's length. No chunk data follows.
	auto with_length = [&](unsigned int len) {
		bytes v(lz.begin(), lz.begin() + 8);
		memcpy(v.data() + 4, &len, 4);
		return v;
	};
	// A length of 1000 runs past the input, while 9 MiB exceeds what an 8 MiB chunk can need and
	// is refused against the buffer size. The corrupt chunk is altered only from byte 12 on, so
	// its magic and length still pass and the LZ4 decoder itself has to fail.
	struct {
		const char *what;
		bytes in;
		bool via_fill;
		const char *error;
	} cases[] = {
		{ "truncated", bytes(lz.begin(), lz.begin() + (long)lz.size() / 2), false, "data corrupted" },
		{ "truncated, fill", bytes(lz.begin(), lz.begin() + (long)lz.size() / 2), true, "data corrupted" },
		{ "length past the input", with_length(1000), false, "data corrupted" },
		{ "length beyond the bound", with_length(9 << 20), true, "chunk length is longer than allocated" },
		{ "bad magic", [&] { bytes v = lz; v[0] ^= 1; return v; }(), false, "invalid header" },
		{ "no magic", bytes(lz.begin(), lz.begin() + 3), false, "invalid header" },
		{ "corrupt chunk", [&] { bytes v = lz; for (size_t i = 12; i < 40; i++) v[i] = 0xff; return v; }(),
		  false, "Decoding failed" },
	};
	for (auto &c : cases) {
		result r = run(unlz4, c.in, c.via_fill);
		EXPECT_EQ(r.rc, -1) << c.what;
		EXPECT_EQ(r.error, c.error) << c.what;
	}

	last_error.clear();
	// Exactly one input source must be given, and at least one of output buffer and flush
	// function. Each of these calls breaks one of those rules and gets its own message.
	EXPECT_EQ(unlz4(lz.data(), (long)lz.size(), from_source, to_sink, nullptr, nullptr, record_error), -1);
	EXPECT_EQ(last_error, "Both input pointer and fill function provided,");
	EXPECT_EQ(unlz4(nullptr, 0, nullptr, to_sink, nullptr, nullptr, record_error), -1);
	EXPECT_EQ(last_error, "NULL input pointer and missing fill function");
	EXPECT_EQ(unlz4(lz.data(), (long)lz.size(), nullptr, nullptr, nullptr, nullptr, record_error), -1);
	EXPECT_EQ(last_error, "NULL output pointer and no flush function provided");
	EXPECT_EQ(unlz4(lz.data(), (long)lz.size(), nullptr, refuse, nullptr, nullptr, record_error), -1);
}

TEST(ZlibAdapter, InflatesARawStreamWithKernelFlushNumbers)
{
	bytes data = sample(20000, 9);
	bytes gz = run_tool("gzip -c -n", data);
	// The caller owns the inflate workspace, and it must outlive the stream.
	std::vector<unsigned char> ws((size_t)zlib_inflate_workspacesize());
	z_stream s{};
	s.workspace = ws.data();
	// Negative window bits select raw deflate, with no header or trailer expected.
	ASSERT_EQ(zlib_inflateInit2(&s, -MAX_WBITS), Z_OK);
	bytes out(data.size() + 10);
	for (int round = 0; round < 2; round++) {
		// With -n the gzip header is exactly 10 bytes. Dropping it and the 8-byte trailer removes
		// 18 bytes in all and leaves the bare deflate data.
		s.next_in = gz.data() + 10;
		s.avail_in = gz.size() - 18;
		s.next_out = out.data();
		s.avail_out = out.size();
		EXPECT_EQ(zlib_inflate(&s, Z_FINISH), Z_STREAM_END);
		EXPECT_EQ(s.total_out, data.size());
		EXPECT_EQ(0, memcmp(out.data(), data.data(), data.size()));
		// The second round runs on the same workspace without another init. total_out has to start
		// again from 0, or its check would see twice the size.
		EXPECT_EQ(zlib_inflateReset(&s), Z_OK);
	}
	// A flush number the adapter does not know is an error and is not passed off as a valid mode.
	EXPECT_EQ(zlib_inflate(&s, 99), Z_STREAM_ERROR);
	EXPECT_EQ(zlib_inflateEnd(&s), Z_OK);
	// Without a workspace, init has to fail, since the stream has nowhere to keep its state.
	z_stream none{};
	EXPECT_EQ(zlib_inflateInit2(&none, -MAX_WBITS), Z_STREAM_ERROR);
}

TEST(Lz4Adapter, RejectsNegativeSizes)
{
	char src[4] = {}, dst[4];
	EXPECT_LT(LZ4_decompress_safe(src, dst, -1, 4), 0);
	EXPECT_LT(LZ4_decompress_safe(src, dst, 4, -1), 0);
}

TEST(Lz4Adapter, PartialDecodeStopsAtTheTarget)
{
	std::vector<char> data(8192);
	for (size_t i = 0; i < data.size(); i++)
		data[i] = (char)("erofs block "[i % 12] + (char)(i / 1000));
	// 64-bit elements give the compressor's state 8-byte alignment, and the extra one covers any
	// remainder of the division.
	std::vector<uint64_t> state(LZ4_MEM_COMPRESS / 8 + 1);
	std::vector<char> packed(LZ4_COMPRESSBOUND(8192));
	int n = LZ4_compress_fast_extState(state.data(), data.data(), packed.data(), 8192, (int)packed.size(), 1);
	ASSERT_GT(n, 0);
	for (int target : {1, 3000, 8191, 8192}) {
		SCOPED_TRACE(target);
		// 16 marker bytes follow the target, so a write past the capacity is caught by the check
		// on out[target].
		std::vector<char> out(target + 16, 0x5a);
		// The same packed block is cut at 1, 3000 and 8191 bytes and decoded in full at 8192.
		// Stopping early is a success that returns the target size, not an error.
		EXPECT_EQ(LZ4_decompress_safe_partial(packed.data(), out.data(), n, target, target), target);
		EXPECT_EQ(0, memcmp(out.data(), data.data(), (size_t)target));
		EXPECT_EQ(out[target], 0x5a); // nothing past the capacity
	}
	char dst[4];
	// Input size, target and capacity are made negative in turn; each must be refused on its own.
	EXPECT_LT(LZ4_decompress_safe_partial(packed.data(), dst, -1, 4, 4), 0);
	EXPECT_LT(LZ4_decompress_safe_partial(packed.data(), dst, n, -1, 4), 0);
	EXPECT_LT(LZ4_decompress_safe_partial(packed.data(), dst, n, 4, -1), 0);
}
