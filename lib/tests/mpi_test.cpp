// Multi-precision integers: the byte and scatterlist codecs, comparison, and arithmetic
// against Python's integers (lib/tests/mpi_vectors.py, run at test time).
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../mpi/mpi_internal.h"
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/mpi.h>
#include <ombri/preempt.h>
#include <ombri/scatterlist.h>
#include <ombri/slab.h>
#include <asm/host_mm.h>
#include <ombri/page_alloc.h>
#include <ombri/string.h>

namespace {

// An odd digit count gets a leading zero so that pairs line up from the low end: "1ff" becomes 01
// ff. The bytes come out most significant first, as mpi_read_raw_data takes them.
std::vector<u8> hex_bytes(std::string h)
{
	if (h.size() % 2)
		h = "0" + h;
	std::vector<u8> v;
	for (size_t i = 0; i < h.size(); i += 2)
		v.push_back((u8)std::stoul(h.substr(i, 2), nullptr, 16));
	return v;
}

// Cuts the digits into groups of 16 from the right, one 64-bit limb each, least significant limb
// first. For 17 digits the first limb takes the last 16 and the second limb the single leading
// digit.
std::vector<mpi_limb_t> hex_limbs(const std::string &h, size_t min_limbs = 0)
{
	std::vector<mpi_limb_t> v;
	for (size_t end = h.size(); end > 0; end = end > 16 ? end - 16 : 0) {
		size_t start = end > 16 ? end - 16 : 0;
		v.push_back(std::stoul(h.substr(start, end - start), nullptr, 16));
	}
	// High zero limbs are dropped but one limb is kept, so zero is one zero limb. Padding to
	// min_limbs comes afterwards, or it would be stripped again.
	while (v.size() > 1 && !v.back())
		v.pop_back();
	if (v.size() < min_limbs)
		v.resize(min_limbs);
	return v;
}

// Gives the same form as the expected strings: no leading zeros and "0" for zero, so results
// compare as plain text.
std::string limbs_hex(const mpi_limb_t *p, size_t n)
{
	while (n > 0 && !p[n - 1])
		n--;
	if (!n)
		return "0";
	std::ostringstream s;
	s << std::hex << p[n - 1] << std::setfill('0');
	// The lower limbs are padded to 16 digits, since their leading zeros are part of the number.
	// setw applies to one output only and is set again each time, while hex and setfill persist.
	for (size_t i = n - 1; i-- > 0;)
		s << std::setw(16) << p[i];
	return s.str();
}

// Ties an MPI to a unique_ptr, so it is freed even when a failed ASSERT returns early from the
// test.
struct MpiDeleter {
	void operator()(gcry_mpi *a) const { mpi_free(a); }
};
using Mpi = std::unique_ptr<gcry_mpi, MpiDeleter>;

Mpi from_hex(const std::string &h)
{
	auto b = hex_bytes(h);
	return Mpi(mpi_read_raw_data(b.data(), b.size()));
}

std::string to_hex(MPI a)
{
	return limbs_hex(a->d, a->nlimbs);
}

// Exports the magnitude as big-endian bytes. mpi_get_size counts whole limbs, 16 bytes for a
// nine-byte number, so the vector is cut to the length reported in n. The extra byte keeps the
// buffer non-empty for zero, because mpi_read_buffer refuses a null pointer.
std::vector<u8> bytes_of(MPI a)
{
	std::vector<u8> out(mpi_get_size(a) + 1);
	unsigned n = 0;
	int sign = -1;
	EXPECT_EQ(0, mpi_read_buffer(a, out.data(), (unsigned)out.size(), &n, &sign));
	out.resize(n);
	return out;
}

// Runs the generator with the given seed and splits its output into one row per line and one
// string per word. Without OMBRI_SOURCE_DIR the script is looked up from the current directory. If
// popen fails the result is empty, so callers must check the row count.
std::vector<std::vector<std::string>> python_vectors(const char *seed)
{
	const char *src = getenv("OMBRI_SOURCE_DIR");
	std::string cmd = std::string("python3 ") + (src ? src : ".") + "/lib/tests/mpi_vectors.py " + seed;
	FILE *p = popen(cmd.c_str(), "r");
	std::vector<std::vector<std::string>> rows;
	if (!p)
		return rows;
	std::string text;
	char buf[8192];
	size_t n;
	// The pipe is read to its end before pclose; closing it earlier could make the script fail on
	// a write.
	while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
		text.append(buf, n);
	// pclose returns the exit status, so a missing interpreter or a failing script is reported
	// here.
	EXPECT_EQ(0, pclose(p)) << cmd;
	std::istringstream lines(text);
	std::string line;
	while (std::getline(lines, line)) {
		std::istringstream words(line);
		std::vector<std::string> row;
		std::string w;
		while (words >> w)
			row.push_back(w);
		rows.push_back(row);
	}
	return rows;
}

} // namespace

TEST(MpiLimbs, TwoLimbProductAndQuotientAgreeWithWideArithmetic)
{
	// The 32-bit-half forms against the compiler's 128-bit type, with the edges of the
	// estimate corrections: divisors just above 2^63, numerators just below d B.
	std::mt19937_64 rng(7);
	for (int i = 0; i < 200000; i++) {
		mpi_limb_t u = rng(), v = rng();
		// A high half of all ones makes the cross products large and exercises the carries between
		// halves.
		if (i % 4 == 1)
			u |= ~0UL << 32;
		mpi_limb_t hi, lo;
		umul_ppmm(hi, lo, u, v);
		unsigned __int128 p = (unsigned __int128)u * v;
		ASSERT_EQ(hi, (mpi_limb_t)(p >> 64));
		ASSERT_EQ(lo, (mpi_limb_t)p);

		// The divisor has its top bit set in both variants, the normalised form that the quotient
		// estimate works with.
		mpi_limb_t d = rng() | (1UL << 63);
		if (i % 3 == 0)
			d = (1UL << 63) + (rng() & 0xffff);
		// n1 must stay below d, or the quotient would need more than one limb. With n1 = d - 1 the
		// quotient is close to the largest limb value.
		mpi_limb_t n1 = rng() % d, n0 = rng();
		if (i % 5 == 0)
			n1 = d - 1;
		mpi_limb_t q, r;
		udiv_qrnnd(q, r, n1, n0, d);
		unsigned __int128 n = ((unsigned __int128)n1 << 64) | n0;
		ASSERT_EQ(q, (mpi_limb_t)(n / d)) << std::hex << n1 << " " << n0 << " / " << d;
		ASSERT_EQ(r, (mpi_limb_t)(n % d));
	}
}

TEST(MpiArithmetic, MatchesPython)
{
	auto rows = python_vectors("2048");
	// With no rows the loop below would pass without testing anything.
	ASSERT_GT(rows.size(), 200u);
	int powm_cases = 0;
	// The first word selects the operation. The rest are: for powm, base sign, base, exponent,
	// modulus and result; for mul, both factors and the product; for sqr, the operand and its
	// square; for div, numerator, divisor, quotient and remainder.
	for (const auto &row : rows) {
		if (row[0] == "powm") {
			Mpi base = from_hex(row[2]), exp = from_hex(row[3]), mod = from_hex(row[4]);
			// The result starts with no limb storage, so mpi_powm has to grow it.
			Mpi res(mpi_alloc(0));
			// The import reads a magnitude, so the sign is set separately.
			base->sign = row[1] == "1";
			ASSERT_EQ(0, mpi_powm(res.get(), base.get(), exp.get(), mod.get()));
			EXPECT_EQ(row[5], to_hex(res.get())) << "pow(" << (base->sign ? "-" : "") << row[2]
							    << ", " << row[3] << ", " << row[4] << ")";
			EXPECT_EQ(0, res->sign);
			powm_cases++;
		} else if (row[0] == "mul" || row[0] == "sqr") {
			bool sqr = row[0] == "sqr";
			auto a = hex_limbs(row[1]);
			auto b = sqr ? a : hex_limbs(row[2]);
			// The non-zero fill exposes a product limb that is never written, including a high
			// limb that should be zero.
			std::vector<mpi_limb_t> prod(a.size() + b.size(), 0xdeadbeef);
			if (sqr)
				ASSERT_EQ(0, mpihelp_sqr(prod.data(), a.data(), (int)a.size()));
			else
				ASSERT_EQ(0, mpihelp_mul(prod.data(), a.data(), (int)a.size(), b.data(),
							 (int)b.size()));
			EXPECT_EQ(row.back(), limbs_hex(prod.data(), prod.size()))
				<< row[0] << " of " << a.size() << " x " << b.size() << " limbs";
		} else if (row[0] == "div") {
			auto d = hex_limbs(row[2]);
			// The numerator is padded to at least the divisor's length; otherwise the quotient
			// size computed below would underflow for a short numerator.
			auto n = hex_limbs(row[1], d.size());
			std::vector<mpi_limb_t> q(n.size() - d.size() + 1);
			mpihelp_divrem(q.data(), n.data(), (int)n.size(), d.data(), (int)d.size());
			EXPECT_EQ(row[3], limbs_hex(q.data(), q.size())) << row[1] << " / " << row[2];
			// The division works in place: the remainder ends up in the low d.size() limbs of n,
			// and the limbs above it must be zero.
			EXPECT_EQ(row[4], limbs_hex(n.data(), d.size())) << row[1] << " % " << row[2];
			for (size_t i = d.size(); i < n.size(); i++)
				EXPECT_EQ(0u, n[i]);
		}
	}
	EXPECT_GT(powm_cases, 150);
}

TEST(MpiArithmetic, PowmSmallCasesAndOperandAliasing)
{
	// Values are hexadecimal, exponents too: 2^0x40 is 2^64, a one followed by 16 zero digits,
	// which needs a second limb and is still below the modulus.
	struct {
		const char *base, *exp, *mod, *want;
	} cases[] = {
		{ "3", "5", "7", "5" },
		{ "1234", "0", "1", "0" }, // x^0 mod 1
		{ "1234", "0", "7", "1" },
		{ "0", "5", "7", "0" },
		{ "0", "0", "7", "1" },
		{ "7", "3", "7", "0" },
		{ "2", "40", "ffffffffffffffffffffffffffffffff", "10000000000000000" },
	};
	for (const auto &c : cases) {
		Mpi b = from_hex(c.base), e = from_hex(c.exp), m = from_hex(c.mod), r(mpi_alloc(1));
		ASSERT_EQ(0, mpi_powm(r.get(), b.get(), e.get(), m.get()));
		EXPECT_EQ(c.want, to_hex(r.get())) << c.base << "^" << c.exp << " mod " << c.mod;
	}

	// The result may be any of the operands.
	Mpi b = from_hex("3"), e = from_hex("5"), m = from_hex("7");
	// 3^5 is 243 = 34 * 7 + 5, so b becomes 5 and serves as the base of the next call, where 5^5 =
	// 3125 = 446 * 7 + 3.
	ASSERT_EQ(0, mpi_powm(b.get(), b.get(), e.get(), m.get()));
	EXPECT_EQ("5", to_hex(b.get()));
	ASSERT_EQ(0, mpi_powm(m.get(), b.get(), e.get(), m.get())); // 5^5 mod 7
	EXPECT_EQ("3", to_hex(m.get()));

	// A negative base with an odd exponent comes out as mod - |result|.
	Mpi nb = from_hex("3"), e3 = from_hex("3"), m7 = from_hex("7"), r(mpi_alloc(0));
	// 27 mod 7 is 6, and 7 - 6 gives the expected 1.
	nb->sign = 1;
	ASSERT_EQ(0, mpi_powm(r.get(), nb.get(), e3.get(), m7.get())); // -27 mod 7
	EXPECT_EQ("1", to_hex(r.get()));
}

TEST(MpiArithmetic, ZeroModulusIsRefused)
{
	// mpi_alloc(1) reserves room for a limb but holds no value yet, so m counts as zero.
	Mpi b = from_hex("3"), e = from_hex("5"), m(mpi_alloc(1)), r(mpi_alloc(1));
	EXPECT_EQ(-EINVAL, mpi_powm(r.get(), b.get(), e.get(), m.get()));
}

TEST(MpiCompare, SignedAndUnsigned)
{
	// a is 2^64 and takes two limbs against one for b, so the length decides before any limb is
	// compared. z has capacity but the value zero.
	Mpi a = from_hex("10000000000000000"), b = from_hex("5"), z(mpi_alloc(2));
	EXPECT_GT(mpi_cmp(a.get(), b.get()), 0);
	EXPECT_LT(mpi_cmp(b.get(), a.get()), 0);
	EXPECT_EQ(0, mpi_cmp(b.get(), b.get()));
	EXPECT_EQ(0, mpi_cmp(z.get(), z.get()));
	// Both negative: the longer magnitude is the smaller number.
	a->sign = b->sign = 1;
	EXPECT_LT(mpi_cmp(a.get(), b.get()), 0);
	EXPECT_GT(mpi_cmp(b.get(), a.get()), 0);
	Mpi c = from_hex("6");
	c->sign = 1;
	EXPECT_LT(mpi_cmp(c.get(), b.get()), 0); // -6 < -5
	EXPECT_LT(mpi_cmp(b.get(), z.get()), 0);
	EXPECT_GT(mpi_cmp(z.get(), b.get()), 0);

	// The checks on mpi_cmp look at the sign of its result, while mpi_cmp_ui is held to exactly
	// -1, 0 or 1.
	EXPECT_EQ(-1, mpi_cmp_ui(b.get(), 0)); // -5
	b->sign = 0;
	EXPECT_EQ(0, mpi_cmp_ui(b.get(), 5));
	EXPECT_EQ(1, mpi_cmp_ui(b.get(), 4));
	EXPECT_EQ(-1, mpi_cmp_ui(b.get(), 6));
	a->sign = 0;
	// 2^64 is one more than the largest unsigned long, so comparing just the low limb would give
	// the wrong answer.
	EXPECT_EQ(1, mpi_cmp_ui(a.get(), ~0UL));
	EXPECT_EQ(0, mpi_cmp_ui(z.get(), 0));
	EXPECT_EQ(-1, mpi_cmp_ui(z.get(), 1));
}

TEST(MpiCoder, RawImportSkipsLeadingZerosAndCountsBits)
{
	const u8 one[] = { 0, 0, 1 };
	Mpi a(mpi_read_raw_data(one, sizeof(one)));
	ASSERT_TRUE(a);
	EXPECT_EQ(1, a->nbits);
	EXPECT_EQ(1, a->nlimbs);
	EXPECT_EQ(1u, a->d[0]);

	// Eight full bytes and a top byte of 1 make 64 + 1 = 65 bits, hence two limbs and a size of 16
	// bytes, although the export yields nine.
	const u8 nine[] = { 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09 };
	Mpi b(mpi_read_raw_data(nine, sizeof(nine)));
	EXPECT_EQ(65, b->nbits);
	EXPECT_EQ(2, b->nlimbs);
	EXPECT_EQ("10203040506070809", to_hex(b.get()));
	EXPECT_EQ(65u, mpi_get_nbits(b.get()));
	EXPECT_EQ(16u, mpi_get_size(b.get()));
	EXPECT_EQ(std::vector<u8>(nine, nine + 9), bytes_of(b.get()));

	// Zero is a valid object with no limbs in use, not a null pointer.
	const u8 zeros[] = { 0, 0 };
	Mpi z(mpi_read_raw_data(zeros, sizeof(zeros)));
	ASSERT_TRUE(z);
	EXPECT_EQ(0, z->nlimbs);
	EXPECT_EQ(0u, mpi_get_nbits(z.get()));
	EXPECT_TRUE(bytes_of(z.get()).empty());
}

TEST(MpiCoder, ImportSizeLimit)
{
	// The limit is applied to whole bytes: 2049 * 8 = 16392 is the count in the message, although
	// the top byte has a single significant bit.
	std::vector<u8> big(2049, 0);
	big[0] = 1;
	testing::internal::CaptureStderr();
	EXPECT_EQ(nullptr, mpi_read_raw_data(big.data(), big.size()));
	EXPECT_NE(std::string::npos,
		  testing::internal::GetCapturedStderr().find("MPI: mpi too large (16392 bits)"));
	// The limit counts significant bytes: leading zeros do not count, 16,384 bits pass.
	std::vector<u8> ok(2100, 0);
	// 52 zero bytes come first, leaving 2048 significant bytes, or 16384 bits.
	ok[2100 - 2048] = 0xff;
	Mpi a(mpi_read_raw_data(ok.data(), ok.size()));
	ASSERT_TRUE(a);
	EXPECT_EQ(16384u, mpi_get_nbits(a.get()));
}

TEST(MpiCoder, CountedForm)
{
	// The input is a two-byte big-endian bit count followed by the magnitude. 0x0009 means 9 bits,
	// so two bytes follow and four are consumed, leaving a trailing 0xaa unread. 0x4001 is 16385
	// bits, one over the limit.
	struct {
		std::vector<u8> in;
		unsigned avail;
		int err;
		const char *want;
		unsigned nread;
		const char *msg;
	} cases[] = {
		{ { 0x00, 0x09, 0x01, 0xff }, 4, 0, "1ff", 4, nullptr },
		{ { 0x00, 0x09, 0x01, 0xff, 0xaa }, 5, 0, "1ff", 4, nullptr },
		{ { 0x00, 0x09, 0x01 }, 3, -EINVAL, nullptr, 0, "MPI: mpi larger than buffer nbytes=2 ret_nread=3" },
		{ { 0x00 }, 1, -EINVAL, nullptr, 0, nullptr },
		{ { 0x40, 0x01, 0x01 }, 3, -EINVAL, nullptr, 0, "MPI: mpi too large (16385 bits)" },
		{ { 0x00, 0x00 }, 2, 0, "0", 2, nullptr },
	};
	for (const auto &c : cases) {
		// nread goes in as the buffer length and comes back as the number of bytes consumed.
		unsigned nread = c.avail;
		testing::internal::CaptureStderr();
		MPI a = mpi_read_from_buffer(c.in.data(), &nread);
		std::string out = testing::internal::GetCapturedStderr();
		if (c.msg)
			EXPECT_NE(std::string::npos, out.find(c.msg)) << out;
		// Failures come back as error pointers, which must not reach mpi_free, so the loop moves
		// on before the release at its end.
		if (c.err) {
			ASSERT_TRUE(IS_ERR(a));
			EXPECT_EQ(c.err, PTR_ERR(a));
			continue;
		}
		ASSERT_FALSE(IS_ERR_OR_NULL(a));
		EXPECT_EQ(c.want, to_hex(a));
		EXPECT_EQ(c.nread, nread);
		mpi_free(a);
	}
}

TEST(MpiCoder, ExportBuffers)
{
	Mpi a = from_hex("1234");
	u8 buf[4];
	unsigned n = 99;
	int sign = 1;
	// 0x1234 needs two bytes, so a size of 1 overflows. sign starts at 1 so that the later check
	// for 0 proves it was written.
	EXPECT_EQ(-EOVERFLOW, mpi_read_buffer(a.get(), buf, 1, &n, &sign));
	EXPECT_EQ(-EINVAL, mpi_read_buffer(a.get(), nullptr, 4, &n, &sign));
	EXPECT_EQ(-EINVAL, mpi_read_buffer(a.get(), buf, 4, nullptr, &sign));
	ASSERT_EQ(0, mpi_read_buffer(a.get(), buf, 2, &n, &sign));
	EXPECT_EQ(2u, n);
	EXPECT_EQ(0, sign);
	EXPECT_EQ(0x12, buf[0]);
	EXPECT_EQ(0x34, buf[1]);

	// The returned buffer belongs to the caller and is released with kfree; for zero it is still
	// non-null, with length 0.
	u8 *p = (u8 *)mpi_get_buffer(a.get(), &n, &sign);
	ASSERT_TRUE(p);
	EXPECT_EQ(2u, n);
	EXPECT_EQ(0x12, p[0]);
	kfree(p);

	Mpi z(mpi_alloc(0));
	p = (u8 *)mpi_get_buffer(z.get(), &n, &sign);
	ASSERT_TRUE(p);
	EXPECT_EQ(0u, n);
	kfree(p);
}

// Scatterlist entries name pages of the memory map, so these tests bring up RAM and take
// their buffers from the page allocator.
class MpiSgl : public ::testing::Test {
protected:
	// Runs before each test with 16 MiB of memory. The page allocator has to be up first, because
	// the slab caches draw their pages from it.
	void SetUp() override
	{
		host_mm_init(0x80000000, 16 << 20);
		kmem_cache_init();
	}
	u8 *pages_of(unsigned order)
	{
		struct page *p = alloc_pages(GFP_KERNEL, order);
		EXPECT_NE(nullptr, p);
		return (u8 *)page_address(p);
	}
};

TEST_F(MpiSgl, ScatterlistRoundTrip)
{
	// A number spread over three pieces, one of them crossing a page boundary, with
	// leading zeros that end inside the second piece.
	u8 *pages = pages_of(2);
	std::vector<u8> value(300);
	for (size_t i = 0; i < value.size(); i++)
		value[i] = (u8)(i * 7 + 1);
	// Ten zero bytes and 300 value bytes fill the pieces exactly: 4 + 200 + 106 = 310.
	std::vector<u8> whole(10, 0);
	whole.insert(whole.end(), value.begin(), value.end());

	struct scatterlist sg[3];
	sg_init_table(sg, 3);
	// p1 starts 50 bytes before the second page, so 150 of its 200 bytes lie beyond the boundary.
	u8 *p0 = pages + 100, *p1 = pages + 4096 - 50, *p2 = pages + 2 * 4096 + 7;
	sg_set_buf(&sg[0], p0, 4);
	sg_set_buf(&sg[1], p1, 200);
	sg_set_buf(&sg[2], p2, 106);
	memcpy(p0, whole.data(), 4);
	memcpy(p1, whole.data() + 4, 200);
	memcpy(p2, whole.data() + 204, 106);

	int preempt_before = preempt_count();
	Mpi a(mpi_read_raw_from_sgl(sg, (unsigned)whole.size()));
	ASSERT_TRUE(a);
	EXPECT_EQ(preempt_before, preempt_count()) << "every atomic mapping is undone";
	EXPECT_EQ(value, bytes_of(a.get()));
	EXPECT_EQ(300 * 8 - 7, a->nbits); // the first byte is 1
	// Only the first len bytes count.
	Mpi part(mpi_read_raw_from_sgl(sg, 12));
	// Twelve bytes are the ten zeros followed by 01 and 08.
	EXPECT_EQ("108", to_hex(part.get()));
	EXPECT_EQ(nullptr, mpi_read_raw_from_sgl(sg, 311));

	// Writing back pads to the exact length across the same pieces.
	memset(pages, 0xee, 3 * 4096);
	int sign = -1;
	ASSERT_EQ(0, mpi_write_to_sgl(a.get(), sg, 310, &sign));
	EXPECT_EQ(0, sign);
	std::vector<u8> back(p0, p0 + 4);
	back.insert(back.end(), p1, p1 + 200);
	back.insert(back.end(), p2, p2 + 106);
	EXPECT_EQ(whole, back);
	EXPECT_EQ(0xee, p2[106]);
	// 299 is one byte too few for the value, and 311 is one more than the list holds.
	EXPECT_EQ(-EOVERFLOW, mpi_write_to_sgl(a.get(), sg, 299, &sign));
	EXPECT_EQ(-EINVAL, mpi_write_to_sgl(a.get(), sg, 311, &sign));
}

TEST_F(MpiSgl, WriteToSglPads)
{
	Mpi a = from_hex("1234");
	u8 *buf = pages_of(0);
	memset(buf, 0xff, 4);
	struct scatterlist sg;
	sg_init_one(&sg, buf, 4);
	int sign = -1;
	ASSERT_EQ(0, mpi_write_to_sgl(a.get(), &sg, 4, &sign));
	EXPECT_EQ(0, sign);
	const u8 want[] = { 0, 0, 0x12, 0x34 };
	EXPECT_EQ(0, memcmp(want, buf, 4));

	Mpi z(mpi_alloc(0));
	ASSERT_EQ(0, mpi_write_to_sgl(z.get(), &sg, 4, &sign));
	EXPECT_EQ(0, memcmp("\0\0\0\0", buf, 4));
	Mpi zr(mpi_read_raw_from_sgl(&sg, 4));
	ASSERT_TRUE(zr);
	EXPECT_EQ(0, zr->nlimbs);
}

TEST(MpiUtil, ResizeGrowsOnlyAndFreeChecksFlags)
{
	Mpi a = from_hex("123456789abcdef0fedcba9876543210");
	// 32 hex digits are 128 bits, which is two limbs. Growing must keep them and zero the added
	// ones.
	ASSERT_EQ(2, a->alloced);
	ASSERT_EQ(0, mpi_resize(a.get(), 5));
	EXPECT_EQ(5, a->alloced);
	EXPECT_EQ("123456789abcdef0fedcba9876543210", to_hex(a.get()));
	EXPECT_EQ(0u, a->d[4]);
	ASSERT_EQ(0, mpi_resize(a.get(), 1));
	EXPECT_EQ(5, a->alloced);

	// Held as a plain pointer because the test calls mpi_free itself; a unique_ptr would free it a
	// second time.
	MPI b = mpi_alloc(0);
	ASSERT_TRUE(b);
	EXPECT_EQ(nullptr, b->d);
	b->flags = 8;
	testing::internal::CaptureStderr();
	mpi_free(b);
	EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("invalid flag value in mpi"));
	mpi_free(nullptr);
}
