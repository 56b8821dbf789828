// A module that imports from the test module: a plain export and, unless built without
// the import, one of a namespace.
#include <ombri/init.h>
#include <ombri/module.h>
#include <ombri/printk.h>

extern "C" int ombri_test_fn(int x);
extern "C" int ombri_test_ns_fn(int x);

#ifndef OMBRI_TEST_NO_IMPORT_NS
MODULE_IMPORT_NS(OMBRI_TEST_NS);
#endif

namespace {

int result;

int __init ombri_test_user_init(void)
{
	result = ombri_test_fn(2) + ombri_test_ns_fn(0);
	return 0;
}

void ombri_test_user_exit(void) {}

} // namespace

extern "C" int ombri_test_user_result(void) { return result; }

module_init(ombri_test_user_init);
module_exit(ombri_test_user_exit);
