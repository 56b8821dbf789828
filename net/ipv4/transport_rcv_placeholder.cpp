// PLACEHOLDER for the receive-side services of IPv4's transports, until the TCP issues land
// (each replaces its part of this file): TCP's early demultiplexing finds no socket, and
// "sockstat" counts no TCP, UDP, UDP-Lite or raw socket and no transport memory.
#include "proc_internal.h"

#include <ombri/ip.h>
#include <ombri/netdevice.h>

int tcp_v4_early_demux(struct sk_buff *) { return 0; }

void inet_sockstat_read(struct net *, struct inet_sockstat *st) { *st = {}; }
