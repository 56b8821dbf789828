// The image's export tables: kept by the link (which collects unreferenced sections), each
// sorted by name, and found by name.
#include <ombri/export.h>
#include <ombri/kmod.h>
#include <ombri/ktest.h>
#include <ombri/moduleparam.h>
#include <ombri/string.h>

extern "C" const struct kernel_symbol __start___ksymtab[], __stop___ksymtab[];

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

const struct ktest_case module_symbols_cases[] = {
	KTEST_CASE(exports_are_kept_sorted_and_found),
	{},
};

} // namespace

KTEST_SUITE(module_symbols, module_symbols_cases);
