/* IPv4's part of a network namespace. Its per-namespace set-up fills the settings when IPv4
 * lands; the packet helpers that read them already see the fields. */
#ifndef OMBRI_NETNS_IPV4_H
#define OMBRI_NETNS_IPV4_H

struct netns_ipv4 {
	int sysctl_tcp_timestamps; // 1: timestamps with random offsets; 2: without offsets; 0: off
};

struct net;

#ifdef __cplusplus
extern "C" {
#endif
/* The namespace's range of ports handed out to unbound sockets, and the first port an
 * unprivileged bind may take. */
void inet_get_local_port_range(struct net *net, int *low, int *high);
int inet_prot_sock(struct net *net);
#ifdef __cplusplus
}
#endif

#endif
