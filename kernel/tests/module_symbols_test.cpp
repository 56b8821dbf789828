// Exported-symbol lookup over tables of the test's own: a binary search of each sorted table
// (both ends and a name between two), the first table before the second, CRCs beside their
// exports, and __symbol_get of a kernel export taking no reference.
#include <gtest/gtest.h>

#include <ombri/export.h>
#include <ombri/module.h>

namespace {

int a_val, m_val, z_val, gpl_val, dup_val;
const struct kernel_symbol plain[] = {
	{(unsigned long)&a_val, "alpha", nullptr},
	{(unsigned long)&dup_val, "dup", nullptr},
	{(unsigned long)&m_val, "mid", nullptr},
	{(unsigned long)&z_val, "zeta", "USB_STORAGE"},
};
const s32 plain_crcs[] = {0x11, 0x22, 0x33, 0x44};
const struct kernel_symbol gpl[] = {
	{(unsigned long)&gpl_val, "dup", nullptr},
	{(unsigned long)&gpl_val, "gpl_only", nullptr},
};

struct ModuleSymbols : testing::Test {
	void SetUp() override
	{
		host_ksymtabs[0] = {plain, plain + 4, plain_crcs};
		host_ksymtabs[1] = {gpl, gpl + 2, nullptr};
	}
	void TearDown() override
	{
		for (struct symsearch &t : host_ksymtabs)
			t = {};
	}
};

TEST_F(ModuleSymbols, EachTableIsSearchedByName)
{
	struct {
		const char *name;
		const void *value;
		s32 crc; // 0: no CRC
	} cases[] = {
		{"alpha", &a_val, 0x11},     {"mid", &m_val, 0x33},	  {"zeta", &z_val, 0x44},
		{"dup", &dup_val, 0x22},     {"gpl_only", &gpl_val, 0}, {"aaa", nullptr, 0},
		{"beta", nullptr, 0},	     {"zzz", nullptr, 0},
	};
	for (auto &c : cases) {
		struct module *owner = (struct module *)1;
		const s32 *crc = (const s32 *)1;
		const struct kernel_symbol *sym = find_exported_symbol(c.name, &owner, &crc);
		SCOPED_TRACE(c.name);
		if (!c.value) {
			EXPECT_EQ(sym, nullptr);
			continue;
		}
		ASSERT_NE(sym, nullptr);
		EXPECT_EQ((const void *)sym->value, c.value);
		EXPECT_EQ(owner, nullptr);
		if (c.crc)
			EXPECT_EQ(*crc, c.crc);
		else
			EXPECT_EQ(crc, nullptr);
	}
	EXPECT_STREQ(find_exported_symbol("zeta", nullptr, nullptr)->namespace_, "USB_STORAGE");
}

TEST_F(ModuleSymbols, KernelExportsNeedNoReference)
{
	EXPECT_EQ(__symbol_get("mid"), &m_val);
	__symbol_put("mid");
	EXPECT_EQ(__symbol_get("nowhere"), nullptr);
}

} // namespace
