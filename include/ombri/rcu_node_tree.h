/* The static shape of RCU's combining tree, shared by tree RCU and SRCU's domains: 32 CPUs,
 * 16 per leaf, 64 children per inner node. The boot may reshape it (fewer CPUs, another
 * leaf fan-out) within the room reserved here. */
#ifndef OMBRI_RCU_NODE_TREE_H
#define OMBRI_RCU_NODE_TREE_H

#include <ombri/kernel.h>
#include <ombri/smp.h>

#define RCU_FANOUT		64
#define RCU_FANOUT_LEAF		16
#define RCU_NUM_LVLS		2
#define NUM_RCU_LVL_0		1
#define NUM_RCU_LVL_1		DIV_ROUND_UP(NR_CPUS, RCU_FANOUT_LEAF)
#define NUM_RCU_NODES		(NUM_RCU_LVL_0 + NUM_RCU_LVL_1)
#define NUM_RCU_LVL_INIT	{ NUM_RCU_LVL_0, NUM_RCU_LVL_1 }
/* Room for the tree the smallest leaf fan-out a boot may ask for (2) builds: a root over
 * NR_CPUS / 2 leaves. The static three nodes would be overrun by it. */
#define RCU_MAX_NODES		(1 + DIV_ROUND_UP(NR_CPUS, 2))

#endif
