// PLACEHOLDER for IPv4's port settings of a namespace, until IPv4 lands (its issue moves
// them into the namespace with their sysctls and deletes this file). Every namespace
// answers with the settings a fresh one starts with: local ports 32768 to 60999, and ports
// below 1024 privileged.
#include <ombri/netns_ipv4.h>

void inet_get_local_port_range(struct net *, int *low, int *high)
{
	*low = 32768;
	*high = 60999;
}

int inet_prot_sock(struct net *) { return 1024; }
