#include <gtest/gtest.h>

#include <set>
#include <string>

#include <ombri/uuid.h>
#include <ombri/prandom.h>
#include <ombri/kernel.h>
#include <ombri/preempt.h>

namespace {

// Text of a record, reading byte index[k] as the k-th value.
std::string format(const u8 *b, const u8 *index)
{
	static const char digits[] = "0123456789abcdef";
	std::string s;
	for (int k = 0; k < 16; k++) {
		s += digits[b[index[k]] >> 4];
		s += digits[b[index[k]] & 15];
		if (k == 3 || k == 5 || k == 7 || k == 9)
			s += '-';
	}
	return s;
}

TEST(Uuid, ParseGivesBothByteOrders)
{
	const char *text = "00112233-4455-6677-8899-aabbccddeeff";
	uuid_t u;
	guid_t g;
	ASSERT_EQ(uuid_parse(text, &u), 0);
	ASSERT_EQ(guid_parse(text, &g), 0);
	const u8 ub[16] = { 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff };
	const u8 gb[16] = { 0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff };
	EXPECT_EQ(std::string((char *)u.b, 16), std::string((const char *)ub, 16));
	EXPECT_EQ(std::string((char *)g.b, 16), std::string((const char *)gb, 16));
	EXPECT_EQ(format(u.b, uuid_index), text);
	EXPECT_EQ(format(g.b, guid_index), text);

	ASSERT_EQ(uuid_parse("AABBCCDD-EEFF-0011-2233-445566778899", &u), 0);
	EXPECT_EQ(format(u.b, uuid_index), "aabbccdd-eeff-0011-2233-445566778899");
}

TEST(Uuid, ValidationTable)
{
	struct { const char *text; bool valid; } cases[] = {
		{ "00112233-4455-6677-8899-aabbccddeeff", true },
		{ "00112233-4455-6677-8899-aabbccddeeffXYZ", true }, // a 37th character is not looked at
		{ "001122334-455-6677-8899-aabbccddeeff", false },
		{ "00112233-4455-6677-8899-aabbccddeef", false },
		{ "00112233-4455-6677-8899-aabbccddeefg", false },
		{ "00112233_4455-6677-8899-aabbccddeeff", false },
		{ "", false },
	};
	for (auto &c : cases) {
		EXPECT_EQ(uuid_is_valid(c.text), c.valid) << c.text;
		uuid_t u;
		EXPECT_EQ(uuid_parse(c.text, &u), c.valid ? 0 : -EINVAL) << c.text;
	}
}

TEST(Uuid, GeneratedIdsCarryVersionAndVariantAndRoundTrip)
{
	prandom_init_early();
	std::set<std::string> seen;
	for (int i = 0; i < 100; i++) {
		uuid_t u, back;
		guid_t g, gback;
		uuid_gen(&u);
		guid_gen(&g);
		EXPECT_EQ(u.b[6] >> 4, 4);
		EXPECT_EQ(u.b[8] >> 6, 2);
		EXPECT_EQ(g.b[7] >> 4, 4);
		EXPECT_EQ(g.b[8] >> 6, 2);
		std::string t = format(u.b, uuid_index);
		ASSERT_EQ(uuid_parse(t.c_str(), &back), 0);
		EXPECT_TRUE(uuid_equal(&u, &back));
		ASSERT_EQ(guid_parse(format(g.b, guid_index).c_str(), &gback), 0);
		EXPECT_TRUE(guid_equal(&g, &gback));
		seen.insert(t);
	}
	EXPECT_EQ(seen.size(), 100u);
	EXPECT_TRUE(uuid_is_null(&uuid_null));
}

TEST(Prandom, CallerStateGenerator)
{
	struct rnd_state zero = { 0, 0, 0, 0 };
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(prandom_u32_state(&zero), 0u) << "the bounds exist because of this";
	struct rnd_state s;
	prandom_seed_state(&s, 0);
	EXPECT_EQ(s.s1, 2u);
	EXPECT_EQ(s.s2, 8u);
	EXPECT_EQ(s.s3, 16u);
	EXPECT_EQ(s.s4, 128u);

	// The same seed gives the same sequence; bytes pack the words little-endian, and a
	// tail takes the low bytes of one more word.
	struct rnd_state a, b;
	prandom_seed_state(&a, 0x123456789abcdefULL);
	prandom_seed_state(&b, 0x123456789abcdefULL);
	u32 w1 = prandom_u32_state(&a), w2 = prandom_u32_state(&a);
	u8 bytes[7];
	prandom_bytes_state(&b, bytes, 7);
	EXPECT_EQ(bytes[0], (u8)w1);
	EXPECT_EQ(bytes[3], (u8)(w1 >> 24));
	EXPECT_EQ(bytes[4], (u8)w2);
	EXPECT_EQ(bytes[6], (u8)(w2 >> 16));
	EXPECT_EQ(prandom_u32_state(&a), prandom_u32_state(&b)) << "7 bytes took two steps";
}

TEST(Prandom, SharedGenerator)
{
	prandom_init_early();
	EXPECT_EQ(prandom_u32_max(0), 0u);
	EXPECT_EQ(prandom_u32_max(1), 0u);
	std::set<u32> values;
	for (int i = 0; i < 1000; i++) {
		u32 v = prandom_u32_max(10);
		EXPECT_LT(v, 10u);
		values.insert(v);
	}
	EXPECT_EQ(values.size(), 10u);
	prandom_seed(0xdeadbeef);
	u32 x = prandom_u32(), y = prandom_u32();
	EXPECT_NE(x, y);
	EXPECT_EQ(preempt_count(), 0);
}

} // namespace
