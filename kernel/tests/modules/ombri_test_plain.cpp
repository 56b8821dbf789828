// A module without start-up or exit routines: data and one function, which loads, lives and
// unloads without running any of its code.
#include <ombri/module.h>
#include <ombri/moduleparam.h>

namespace {

int level = 7;
bool dangerous;

} // namespace

module_param(level, int, 0644);
module_param_unsafe(dangerous, bool, 0644);

extern "C" int ombri_test_plain_level(void) { return level; }
