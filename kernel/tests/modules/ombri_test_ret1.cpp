// A module whose start-up routine returns 1 (it loads anyway) and which has no exit
// routine (it can never be unloaded).
#include <ombri/init.h>
#include <ombri/module.h>

namespace {

int __init ombri_test_ret1_init(void) { return 1; }

} // namespace

module_init(ombri_test_ret1_init);
