// A module that imports one export of the test module: a load of it waits on one lookup
// while the test module initialises.
#include <ombri/init.h>
#include <ombri/module.h>

#include "ombri_test_record.h"

namespace {

int result;

int __init ombri_test_one_init(void)
{
	result = ombri_test_fn(1);
	return 0;
}

void ombri_test_one_exit(void) {}

} // namespace

module_init(ombri_test_one_init);
module_exit(ombri_test_one_exit);
