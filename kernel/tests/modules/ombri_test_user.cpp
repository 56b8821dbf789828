// A module that imports from the test module: a plain export, one that takes records and,
// unless built without the import, one of a namespace.
#include <ombri/init.h>
#include <ombri/module.h>
#include <ombri/printk.h>

#include "ombri_test_record.h"

#ifndef OMBRI_TEST_NO_IMPORT_NS
MODULE_IMPORT_NS(OMBRI_TEST_NS);
#endif

namespace {

int result;
const struct ombri_test_inner inner = {.bias = 3};
const struct ombri_test_record record = {.answer = 10, .inner = &inner};

int __init ombri_test_user_init(void)
{
	result = ombri_test_fn(2) + ombri_test_ns_fn(0) + ombri_test_record_answer(&record);
	return 0;
}

void ombri_test_user_exit(void) {}

} // namespace

extern "C" int ombri_test_user_result(void) { return result; }

module_init(ombri_test_user_init);
module_exit(ombri_test_user_exit);
