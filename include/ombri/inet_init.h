/* IPv4's start-up, rows of the network start-up table: the offloads, then inet_init, and
 * at the device level the "net/ipv4" files. */
#ifndef OMBRI_INET_INIT_H
#define OMBRI_INET_INIT_H

#ifdef __cplusplus
extern "C" {
#endif
int ipv4_offload_init(void);
int inet_init(void);
void tcp_init(void);
int sysctl_ipv4_init(void);
#ifdef __cplusplus
}
#endif

#endif
