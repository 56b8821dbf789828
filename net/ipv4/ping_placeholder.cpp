// PLACEHOLDER for ping sockets, until their part of "IPv4 control protocols" lands (it
// replaces this file). No ping socket exists: an echo reply finds no socket and is
// dropped, and an error about an echo request has no one to tell.
#include "icmp_internal.h"

bool ping_rcv(struct sk_buff *) { return false; }
void ping_err(struct sk_buff *, int, u32) {}
