// PLACEHOLDER for the possible and online CPU maps, until SMP bring-up lands (that work
// deletes this file and fills them from the firmware's CPU list): the boot CPU only.
#include <ombri/cpumask.h>

unsigned int nr_cpu_ids = 1;
struct cpumask __cpu_online_mask = { { 1UL } };
struct cpumask __cpu_possible_mask = { { 1UL } };
struct cpumask __cpu_active_mask = { { 1UL } };
