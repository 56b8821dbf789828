/* The result slots of usr/seombri_net.c, shared with the suite that judges them. */
#ifndef USR_SEOMBRI_NET_SLOTS_H
#define USR_SEOMBRI_NET_SLOTS_H

enum {
	N_LOAD = 0,           /* the policy's write to "load" */
	N_ENFORCE = 1,        /* "1" to "enforce" */
	N_CURRENT = 2,        /* the switch to user_t through attr/current */
	N_PAIR = 3,           /* socketpair */
	N_PEERSEC_A = 4,      /* SO_PEERSEC on the first end: 0, the length in N_PEERSEC_A_LEN */
	N_PEERSEC_A_LEN = 5,
	N_PEERSEC_B = 6,      /* on the second end */
	N_PEERSEC_B_LEN = 7,
	N_UNCONNECTED = 8,    /* on an unconnected stream socket */
	N_UNCONNECTED_LEN = 9,
	N_DGRAM_PEERSEC = 10, /* on a datagram socket */
	N_SOCKCREATE_PEER = 11, /* sockcreate set to peer_t */
	N_LISTEN = 12,        /* the peer_t listener bound and listening */
	N_DGRAM_BIND = 13,    /* the peer_t datagram socket bound */
	N_SOCKCREATE_CLEAR = 14,
	N_CONNECT = 15,       /* user_t's connect to the peer_t listener */
	N_SENDTO = 16,        /* user_t's datagram to the peer_t socket */
	N_ROUTE_SOCKET = 17,  /* netlink protocol 0 */
	N_ROUTE_NEWLINK = 18, /* RTM_NEWLINK sent on it */
	N_SOCKCREATE_SOCK = 19, /* sockcreate set to sock_t */
	N_SOCK_PAIR = 20,     /* a pair made after it */
	N_SOCK_PEERSEC = 21,  /* SO_PEERSEC on it */
	N_SOCK_PEERSEC_LEN = 22,
	N_DONE = 23,
};

/* The contexts the queries answered, N_TEXT_SIZE bytes each from N_TEXT_OFF. */
#define N_TEXT_OFF 1024
#define N_TEXT_SIZE 256
#define N_TEXT_A 0
#define N_TEXT_B 1
#define N_TEXT_UNCONNECTED 2
#define N_TEXT_SOCK 3

#endif
