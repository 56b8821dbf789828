// Trapped register windows of the host port (see <asm/io.h>): a short list that tests
// change only while nothing under test touches registers.
#include <asm/io.h>

struct host_mmio_trap *host_mmio_traps;

void host_mmio_trap_add(struct host_mmio_trap *trap)
{
	trap->next = host_mmio_traps;
	host_mmio_traps = trap;
}

void host_mmio_trap_remove(struct host_mmio_trap *trap)
{
	for (struct host_mmio_trap **link = &host_mmio_traps; *link; link = &(*link)->next) {
		if (*link == trap) {
			*link = trap->next;
			return;
		}
	}
}
