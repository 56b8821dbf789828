// Relative exception tables: sorting keeps every entry's targets, searching finds exact
// instruction addresses only.
#include <gtest/gtest.h>
#include <vector>

#include <ombri/extable.h>

namespace {

// Stand-ins for instructions and fixups: addresses inside one array.
char text[256];

void set_entry(struct exception_table_entry *e, unsigned insn_off, unsigned fixup_off)
{
	e->insn = (s32)((long)(text + insn_off) - (long)&e->insn);
	e->fixup = (s32)((long)(text + fixup_off) - (long)&e->fixup);
}

TEST(Extable, SortReordersWithoutChangingTargets)
{
	const unsigned insns[] = {80, 8, 200, 40, 120, 16, 4, 160};
	static struct exception_table_entry table[8];
	for (unsigned i = 0; i < 8; i++)
		set_entry(&table[i], insns[i], insns[i] + 1);
	sort_extable(table, table + 8);
	unsigned long prev = 0;
	for (auto &e : table) {
		unsigned long insn = ex_to_insn(&e);
		EXPECT_GT(insn, prev);
		EXPECT_EQ(ex_to_fixup(&e), insn + 1);
		prev = insn;
	}
	EXPECT_EQ(ex_to_insn(&table[0]), (unsigned long)(text + 4));
	EXPECT_EQ(ex_to_insn(&table[7]), (unsigned long)(text + 200));
}

TEST(Extable, SearchFindsExactAddressesOnly)
{
	static struct exception_table_entry table[5];
	const unsigned insns[] = {0, 20, 40, 60, 80};
	for (unsigned i = 0; i < 5; i++)
		set_entry(&table[i], insns[i], 100 + i);
	for (unsigned i = 0; i < 5; i++) {
		const struct exception_table_entry *e = search_extable(table, 5, (unsigned long)(text + insns[i]));
		ASSERT_EQ(e, &table[i]);
		EXPECT_EQ(ex_to_fixup(e), (unsigned long)(text + 100 + i));
	}
	EXPECT_EQ(search_extable(table, 5, (unsigned long)(text + 30)), nullptr);
	EXPECT_EQ(search_extable(table, 5, (unsigned long)(text + 81)), nullptr);
	EXPECT_EQ(search_extable(table, 0, (unsigned long)(text + 0)), nullptr);
}

TEST(Extable, KernelTableWithoutEntriesFindsNothing)
{
	sort_main_extable();
	EXPECT_EQ(search_exception_tables((unsigned long)text), nullptr);
}

} // namespace
