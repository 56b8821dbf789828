/* The statistics files' set-up, and what "sockstat" reads of the transports. */
#ifndef NET_IPV4_PROC_INTERNAL_H
#define NET_IPV4_PROC_INTERNAL_H

#include <ombri/compiler.h>

struct net;
struct seq_file;

/* The transports' socket counts and memory of a namespace, as "sockstat" shows them. */
struct inet_sockstat {
	int tcp_inuse;
	int tcp_orphans; /* system-wide */
	int tcp_tw;
	int tcp_alloc; /* system-wide */
	long tcp_mem;  /* pages, system-wide */
	int udp_inuse;
	long udp_mem; /* pages, system-wide */
	int udplite_inuse;
	int raw_inuse;
};

__BEGIN_DECLS
void inet_sockstat_read(struct net *net, struct inet_sockstat *st);
int ip_proc_init_net(struct net *net);
void ip_proc_exit_net(struct net *net);
int ip_misc_proc_init(void);
__END_DECLS

#endif
