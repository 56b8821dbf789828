// The image's export tables: kept by the link (which collects unreferenced sections), each
// sorted by name, found by name, and each export with its version value.
#include <ombri/export.h>
#include <ombri/kmod.h>
#include <ombri/ktest.h>
#include <ombri/moduleparam.h>
#include <ombri/string.h>

extern "C" const struct kernel_symbol __start___ksymtab[], __stop___ksymtab[], __start___ksymtab_gpl[],
	__stop___ksymtab_gpl[];
extern "C" const s32 __start___kcrctab[], __stop___kcrctab[], __start___kcrctab_gpl[], __stop___kcrctab_gpl[];

namespace {

void exports_are_kept_sorted_and_found(struct ktest *t)
{
	KTEST_EXPECT(t, __stop___ksymtab - __start___ksymtab >= 16);
	for (const struct kernel_symbol *s = __start___ksymtab + 1; s < __stop___ksymtab; s++)
		KTEST_EXPECT(t, strcmp(s[-1].name, s->name) < 0);
	KTEST_EXPECT(t, __symbol_get("param_ops_int") == &param_ops_int);
	KTEST_EXPECT(t, __symbol_get("__request_module") == (void *)__request_module);
	KTEST_EXPECT(t, __symbol_get("no_such_export") == nullptr);
}

// One value per export, handed out with the export it stands beside.
void every_export_has_its_version(struct ktest *t)
{
	struct {
		const struct kernel_symbol *start, *stop;
		const s32 *crcs, *crcs_stop;
	} tables[] = {{__start___ksymtab, __stop___ksymtab, __start___kcrctab, __stop___kcrctab},
		      {__start___ksymtab_gpl, __stop___ksymtab_gpl, __start___kcrctab_gpl, __stop___kcrctab_gpl}};
	for (auto &tb : tables) {
		KTEST_EXPECT_EQ(t, tb.crcs_stop - tb.crcs, tb.stop - tb.start);
		for (const struct kernel_symbol *s = tb.start; s < tb.stop; s++) {
			const s32 *crc = nullptr;
			KTEST_EXPECT(t, find_exported_symbol(s->name, nullptr, &crc) == s);
			KTEST_EXPECT(t, crc == &tb.crcs[s - tb.start]);
		}
	}
	// Exports of different types have different values.
	const s32 *a = nullptr, *b = nullptr;
	find_exported_symbol("printk", nullptr, &a);
	find_exported_symbol("param_ops_int", nullptr, &b);
	KTEST_EXPECT(t, a && b && *a != *b);
}

const struct ktest_case module_symbols_cases[] = {
	KTEST_CASE(exports_are_kept_sorted_and_found),
	KTEST_CASE(every_export_has_its_version),
	{},
};

} // namespace

KTEST_SUITE(module_symbols, module_symbols_cases);
