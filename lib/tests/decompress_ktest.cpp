// The decompressors in the image: the libraries run through their trampolines, with x18
// and the FP/SIMD registers theirs for the length of each call.
#include <ombri/decompress/generic.h>
#include <ombri/jiffies.h>
#include <ombri/ktest.h>
#include <ombri/string.h>

namespace {

// "Ombri unpacks this text. " forty times, compressed by gzip -n -9 and by lz4 -l.
const unsigned char text_gz[] = {   0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xf3, 0xcf,  0x4d, 0x2a, 0xca, 0x54, 0x28, 0xcd, 0x2b, 0x48, 0x4c, 0xce, 0x2e, 0x56,  0x28, 0xc9, 0xc8, 0x04, 0x12, 0xa9, 0x15, 0x25, 0x7a, 0x0a, 0xfe, 0xa3,  0x12, 0xa3, 0x12, 0xa3, 0x12, 0xc3, 0x45, 0x02, 0x00, 0x20, 0xd6, 0xe8,  0xe3, 0xe8, 0x03, 0x00, 0x00 };
const unsigned char text_lz4[] = {   0x02, 0x21, 0x4c, 0x18, 0x27, 0x00, 0x00, 0x00, 0xff, 0x0a, 0x4f, 0x6d,  0x62, 0x72, 0x69, 0x20, 0x75, 0x6e, 0x70, 0x61, 0x63, 0x6b, 0x73, 0x20,  0x74, 0x68, 0x69, 0x73, 0x20, 0x74, 0x65, 0x78, 0x74, 0x2e, 0x20, 0x19,  0x00, 0xff, 0xff, 0xff, 0xba, 0x50, 0x65, 0x78, 0x74, 0x2e, 0x20 };
const char phrase[] = "Ombri unpacks this text. ";
constexpr size_t text_len = 40 * (sizeof(phrase) - 1);

unsigned char out[text_len + 64];
size_t out_len;

long collect(void *p, unsigned long n)
{
	if (n > sizeof(out) - out_len)
		return -1;
	memcpy(out + out_len, p, n);
	out_len += n;
	return (long)n;
}

void check(struct ktest *t, decompress_fn *fn, const unsigned char *in, size_t len, bool to_buffer)
{
	unsigned char copy[64];
	long pos = 0;

	memcpy(copy, in, len);
	out_len = 0;
	memset(out, 0xa5, sizeof(out));
	if (to_buffer) {
		// Into a buffer nothing reports the length, and the library may use the room after
		// the output as scratch: the text below, over a buffer filled with a marker, is
		// what shows that all of it was written.
		KTEST_EXPECT_EQ(t, fn(copy, (long)len, nullptr, nullptr, out, &pos, nullptr), 0);
	} else {
		KTEST_EXPECT_EQ(t, fn(copy, (long)len, nullptr, collect, nullptr, &pos, nullptr), 0);
		KTEST_EXPECT_EQ(t, out_len, text_len);
	}
	KTEST_EXPECT_EQ(t, pos, len);
	for (size_t i = 0; i < text_len; i += sizeof(phrase) - 1)
		KTEST_EXPECT(t, !memcmp(out + i, phrase, sizeof(phrase) - 1));
	// Cut short: an error, and the kernel carries on.
	KTEST_EXPECT_EQ(t, fn(copy, (long)len - 12, nullptr, to_buffer ? nullptr : collect,
			      to_buffer ? out : nullptr, &pos, nullptr), -1);
}

void gzip_member(struct ktest *t)
{
	check(t, gunzip, text_gz, sizeof(text_gz), false);
}

void lz4_legacy_stream(struct ktest *t)
{
	// Into a buffer: the 8 MiB chunk buffers of the flush form do not fit the boot arena.
	check(t, unlz4, text_lz4, sizeof(text_lz4), true);
}

// With the tick running, interrupts land inside the libraries while they hold x18: the
// interrupt must run on a shadow call stack of its own and come back to intact output.
void interrupted_library_calls(struct ktest *t)
{
	unsigned long start = jiffies, rounds = 0;
	while (jiffies - start < 25 && rounds < 1000000) {
		check(t, gunzip, text_gz, sizeof(text_gz), false);
		check(t, unlz4, text_lz4, sizeof(text_lz4), true);
		rounds++;
	}
	KTEST_EXPECT(t, jiffies - start >= 25);
}

const struct ktest_case decompress_cases[] = {
	KTEST_CASE(gzip_member),
	KTEST_CASE(lz4_legacy_stream),
	KTEST_CASE(interrupted_library_calls),
	{},
};

} // namespace

KTEST_SUITE(decompress, decompress_cases);
