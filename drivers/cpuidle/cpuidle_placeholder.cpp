// PLACEHOLDER for CPU idle, until it lands (it deletes this file and replaces
// <ombri/cpuidle.h>): no CPU has an idle record.
#include <ombri/cpuidle.h>

DEFINE_PER_CPU(struct cpuidle_device *, cpuidle_devices);
