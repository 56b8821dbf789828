// PLACEHOLDER for the services the inet socket family calls before their issues land: the
// ARP ioctls ("IPv4 control protocols"; refused as not supported until then) and the Fast
// Open key of a listener ("TCP socket options"; nothing reads a key yet).
#include <ombri/af_inet.h>

extern "C" {

int arp_ioctl(struct net *, unsigned int, void __user *) { return -EOPNOTSUPP; }

void tcp_fastopen_init_key_once(struct net *) {}

}
