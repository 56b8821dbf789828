// The PMU register model the host's PMU accessors answer from; none until a test installs one.
#include <asm/arm_pmuv3.h>

struct host_pmu_regs *host_pmu_model;
