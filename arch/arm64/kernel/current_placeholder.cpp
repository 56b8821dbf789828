// PLACEHOLDER: the per-CPU records behind current_thread_info() until tasks land (see
// <asm/current.h>). Preemption starts enabled with no reschedule pending; the boot path
// disables it itself.
#include <asm/current.h>
#include <asm/preempt.h>
#include <ombri/smp.h>

static_assert(ARM64_BOOT_THREAD_INFOS == NR_CPUS, "one record per possible CPU");

struct thread_info arm64_boot_thread_info[ARM64_BOOT_THREAD_INFOS] = {
#define TI { 0, 0, 0, { PREEMPT_ENABLED }, nullptr }
	TI, TI, TI, TI, TI, TI, TI, TI, TI, TI, TI, TI, TI, TI, TI, TI,
	TI, TI, TI, TI, TI, TI, TI, TI, TI, TI, TI, TI, TI, TI, TI, TI,
#undef TI
};
