// PLACEHOLDER until the packet scheduler lands: the default discipline by name. No
// discipline is registered yet, so only the scheduler's initial default is known; any other
// name is refused as one that is not registered. The scheduler's registry replaces this file.
#include <ombri/net_core.h>
#include <ombri/errno.h>
#include <ombri/string.h>

namespace {
constexpr char initial_default[] = "pfifo_fast";
}

void qdisc_get_default(char *name, size_t len)
{
	size_t n = sizeof(initial_default) < len ? sizeof(initial_default) : len;
	memcpy(name, initial_default, n);
	name[n - 1] = 0;
}

int qdisc_set_default(const char *name) { return strcmp(name, initial_default) ? -ENOENT : 0; }
