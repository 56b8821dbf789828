/* The IPv4 neighbour table and its start-up, a step of inet_init. */
#ifndef NET_IPV4_ARP_INTERNAL_H
#define NET_IPV4_ARP_INTERNAL_H

#include <ombri/compiler.h>

struct neigh_table;

__BEGIN_DECLS
extern struct neigh_table arp_tbl;
void arp_init(void);
__END_DECLS

#endif
