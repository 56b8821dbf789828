// PLACEHOLDER: the per-CPU kernel statistics, see <ombri/kernel_stat.h>.
#include <ombri/kernel_stat.h>

DEFINE_PER_CPU(struct kernel_stat, kstat);
