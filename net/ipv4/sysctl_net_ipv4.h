/* The "net/ipv4" files and what their handlers ask of TCP's registries. */
#ifndef NET_IPV4_SYSCTL_NET_IPV4_H
#define NET_IPV4_SYSCTL_NET_IPV4_H

#include <ombri/types.h>

struct ctl_table;
struct net;

#define TCP_CA_NAME_MAX 16
#define TCP_FASTOPEN_KEY_LENGTH 16
#define TCP_FASTOPEN_KEY_MAX 2

__BEGIN_DECLS
extern int sysctl_tcp_max_orphans;
extern long sysctl_tcp_mem[3];
extern int sysctl_tcp_low_latency;
extern int sysctl_icmp_msgs_per_sec;
extern int sysctl_icmp_msgs_burst;
extern long sysctl_udp_mem[3];
extern unsigned int sysctl_fib_sync_mem;
/* The delayed-ACK tuning controls and their handlers, in TCP's output. */
extern int sysctl_tcp_delack_seg;
extern int sysctl_tcp_use_userconfig;
extern int tcp_delack_seg_min, tcp_delack_seg_max;
extern int tcp_use_userconfig_min, tcp_use_userconfig_max;
int tcp_proc_delayed_ack_control(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int tcp_use_userconfig_sysctl_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);

/* The first namespace's rows; other namespaces get copies. */
extern struct ctl_table ipv4_net_table[];
extern const unsigned int ipv4_net_table_rows;
int sysctl_ipv4_init(void);
int ipv4_sysctl_net_init(struct net *net);
void ipv4_sysctl_net_exit(struct net *net);

/* TCP's registries. */
void tcp_get_default_congestion_control(struct net *net, char *name);
int tcp_set_default_congestion_control(struct net *net, const char *name);
void tcp_get_available_congestion_control(char *buf, size_t maxlen);
void tcp_get_allowed_congestion_control(char *buf, size_t maxlen);
int tcp_set_allowed_congestion_control(char *val);
void tcp_get_available_ulp(char *buf, size_t maxlen);
/* The namespace's Fast Open keys (the socket's when sk is given) into key, as 64-bit
 * halves; returns how many there are. */
int tcp_fastopen_get_cipher(struct net *net, void *icsk, u64 *key);
int tcp_fastopen_reset_cipher(struct net *net, void *sk, const void *primary_key, const void *backup_key);
__END_DECLS

#endif
