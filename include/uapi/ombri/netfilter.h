/* The verdicts of netfilter hook functions. */
#ifndef UAPI_OMBRI_NETFILTER_H
#define UAPI_OMBRI_NETFILTER_H

#define NF_DROP 0
#define NF_ACCEPT 1
#define NF_STOLEN 2
#define NF_QUEUE 3
#define NF_REPEAT 4
#define NF_STOP 5

#endif
