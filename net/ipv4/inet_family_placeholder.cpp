// PLACEHOLDER for the services the inet socket family calls before their issues land:
// multicast membership ("IPv4 control protocols" drops a socket's groups; no socket can
// join one yet, so there is nothing to drop), the ARP ioctls (the same issue; refused as
// not supported until then), and the Fast Open key of a listener ("TCP socket options";
// nothing reads a key yet).
#include <ombri/af_inet.h>

extern "C" {

void ip_mc_drop_socket(struct sock *) {}

int arp_ioctl(struct net *, unsigned int, void __user *) { return -EOPNOTSUPP; }

void tcp_fastopen_init_key_once(struct net *) {}

}
