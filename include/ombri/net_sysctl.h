/* Network sysctl tables: every network namespace has its own set below the shared "net"
 * directory, and a task sees the set of its own namespace. */
#ifndef OMBRI_NET_SYSCTL_H
#define OMBRI_NET_SYSCTL_H

#include <ombri/sysctl.h>

struct net;

__BEGIN_DECLS
struct ctl_table_header *register_net_sysctl(struct net *net, const char *path, struct ctl_table *table);
void unregister_net_sysctl_table(struct ctl_table_header *header);
int net_sysctl_init(void);
__END_DECLS

#endif
