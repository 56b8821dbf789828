// PLACEHOLDER for the out-of-memory path of page faults, until the out-of-memory killer
// lands (that work deletes this file). With no killer to free memory for it, the faulting
// task is the only one that can give memory back: it is killed, rather than left to retry
// an access that cannot succeed.
#include <ombri/oom.h>
#include <ombri/signal.h>

void pagefault_out_of_memory(void)
{
	force_sig(SIGKILL);
}
