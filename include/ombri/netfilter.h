/* Netfilter's verdicts as hook functions return them: a drop may carry the error a local
 * sender sees. */
#ifndef OMBRI_NETFILTER_H
#define OMBRI_NETFILTER_H

#include <uapi/ombri/netfilter.h>

#define NF_VERDICT_MASK 0x000000ff
#define NF_DROP_ERR(x) (((-(x)) << 16) | NF_DROP)

#endif
