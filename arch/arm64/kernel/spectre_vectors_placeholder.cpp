// PLACEHOLDER for the branch-hardened exception vectors, until the entry code that builds
// their slots (loop, firmware call, clear-history instruction, isolation) lands; that work
// deletes this file. Without them no slot can be installed: the CPU keeps its plain vectors
// and the branch-history mitigation is reported as missing, never as in force.
#include <asm/spectre.h>

bool this_cpu_set_vectors(enum arm64_bp_harden_el1_vectors)
{
	return false;
}
