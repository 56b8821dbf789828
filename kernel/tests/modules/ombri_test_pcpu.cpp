// A module with per-CPU data: its template is copied into every CPU's area at load.
#include <ombri/module.h>

extern "C" {
__attribute__((section(".data..percpu"), used)) int ombri_test_pcpu_counter = 5;
__attribute__((section(".data..percpu"), used)) long ombri_test_pcpu_pair[2] = {7, 9};
}
