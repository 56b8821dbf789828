// PLACEHOLDER for what IPv4 output reads of an inet socket, until "Inet sockets" lands (its
// issue replaces this file with the socket's own fields). No inet socket exists yet, so a
// sending socket answers as a fresh one does: multicast loop-back on, path-MTU mode
// IP_PMTUDISC_WANT (the route's MTU governs).
#include <ombri/ip.h>

bool sk_mc_loop(const struct sock *) { return true; }
bool ip_sk_use_pmtu(const struct sock *) { return true; }
