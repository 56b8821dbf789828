// Bytes from outside through SEOmbri's network hooks. The first byte chooses: bit 0
// enforcing or permissive, bits 1 and 2 a netlink request buffer (0), an IPv4 packet (1),
// an IPv6 packet (2) or an SCTP address list (3); the second byte the netlink class (route,
// sock-diag, transform, audit, generic, SEOmbri), for packets the side whose address is
// asked for, for address lists the call (bind or connect). The rest is the request buffer
// (lengths, alignment and types as they come), the packet or the list, each in a buffer of
// exactly its size. A request or list gets 0, -EINVAL or -EACCES; a packet 0 or -EINVAL,
// with an address inside the audit record or none.
#include <cstdlib>
#include <cstring>

#include "fuzz_kernel.h"
#include "seombri_fuzz_boot.h"

#include "../../security/seombri/net_hooks.h"
#include "../../security/seombri/objsec.h"
#include "seombri_fuzz_policies.h"
#include <ombri/errno.h>
#include <ombri/net_namespace.h>
#include <ombri/seqlock.h>
#include <ombri/lsm_audit.h>
#include <ombri/lsm_hooks.h>
#include <ombri/sctp.h>
#include <ombri/skbuff.h>
#include <ombri/slab.h>
#include <uapi/ombri/if_ether.h>
#include <uapi/ombri/in.h>
#include <uapi/ombri/netlink.h>
#include <uapi/ombri/socket.h>

namespace {

const int protocols[] = {NETLINK_ROUTE, NETLINK_SOCK_DIAG, NETLINK_XFRM, NETLINK_AUDIT, NETLINK_GENERIC,
			 NETLINK_SEOMBRI};
constexpr int nprotocols = sizeof(protocols) / sizeof(protocols[0]);
struct sock *socks[nprotocols];
struct sock *sctp_sock;

void boot_once()
{
	static bool up;
	if (up)
		return;
	up = true;
	fuzz::boot_slab();
	fuzz::quiet_console();
	skb_init();
	fuzz::seombri_boot(seombri_policy_plain, sizeof(seombri_policy_plain));
	// The port settings a fresh namespace starts with, which the bind check reads; this
	// machine runs no IPv4 start-up.
	seqlock_init(&init_net.ipv4.ip_local_ports.lock);
	init_net.ipv4.ip_local_ports.range[0] = 32768;
	init_net.ipv4.ip_local_ports.range[1] = 60999;
	init_net.ipv4.sysctl_ip_prot_sock = 1024;
	// One netlink sock of each class, labelled unlabeled so that its checks run.
	for (int i = 0; i < nprotocols; i++) {
		struct sock *sk = static_cast<struct sock *>(calloc(1, sizeof(struct sock)));
		FUZZ_CHECK(security_sk_alloc(sk, AF_NETLINK, GFP_KERNEL) == 0);
		sk->sk_net = &init_net;
		sk->sk_family = AF_NETLINK;
		sk->sk_type = SOCK_RAW;
		sk->sk_protocol = protocols[i];
		seombri_sock(sk)->sclass = seombri_socket_class_of(AF_NETLINK, SOCK_RAW, protocols[i]);
		socks[i] = sk;
	}
	// The address-list hooks act only with extended socket classes.
	seombri_state.policy_caps[POLICYDB_CAP_EXTSOCKCLASS] = true;
	sctp_sock = static_cast<struct sock *>(calloc(1, sizeof(struct sock)));
	FUZZ_CHECK(security_sk_alloc(sctp_sock, AF_INET, GFP_KERNEL) == 0);
	sctp_sock->sk_net = &init_net;
	sctp_sock->sk_family = AF_INET;
	sctp_sock->sk_type = SOCK_STREAM;
	sctp_sock->sk_protocol = IPPROTO_SCTP;
	seombri_sock(sctp_sock)->sclass = seombri_socket_class_of(AF_INET, SOCK_STREAM, IPPROTO_SCTP);
}

struct sk_buff *exact_skb(const uint8_t *data, size_t n)
{
	struct sk_buff *skb = alloc_skb((unsigned int)n, GFP_KERNEL);
	FUZZ_CHECK(skb != nullptr);
	skb_put_data(skb, data, (unsigned int)n);
	return skb;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	boot_once();
	if (size < 2)
		return -1;
	seombri_state.enforcing = data[0] & 1;
	unsigned int mode = (data[0] >> 1) & 3;
	const uint8_t *body = data + 2;
	size_t n = size - 2;
	if (mode == 3) {
		// The list in a heap block of exactly its size.
		void *list = malloc(n ? n : 1);
		memcpy(list, body, n);
		int op = data[1] & 1 ? SCTP_SOCKOPT_CONNECTX : SCTP_SOCKOPT_BINDX_ADD;
		int rc = security_sctp_bind_connect(sctp_sock, op, static_cast<struct sockaddr *>(list), (int)n);
		FUZZ_CHECK_MSG(rc == 0 || rc == -EINVAL || rc == -EACCES, "sctp_bind_connect: %d", rc);
		free(list);
		return 0;
	}
	struct sk_buff *skb = exact_skb(body, n);
	if (mode == 0) {
		struct sock *sk = socks[data[1] % nprotocols];
		int rc = security_netlink_send(sk, skb);
		FUZZ_CHECK_MSG(rc == 0 || rc == -EINVAL || rc == -EACCES, "netlink_send: %d", rc);
		FUZZ_CHECK_MSG(seombri_state.enforcing || rc != -EINVAL, "permissive -EINVAL");
	} else {
		u16 family = mode == 1 ? AF_INET : AF_INET6;
		skb_reset_network_header(skb);
		skb->protocol = cpu_to_be16(mode == 1 ? ETH_P_IP : ETH_P_IPV6);
		struct common_audit_data ad;
		struct lsm_network_audit net;
		memset(&ad, 0, sizeof(ad));
		memset(&net, 0, sizeof(net));
		ad.type = LSM_AUDIT_DATA_NET;
		ad.u.net = &net;
		net.family = family;
		char *addrp = nullptr;
		u8 proto = 0;
		int rc = seombri_parse_skb(skb, &ad, &addrp, data[1] & 1, &proto);
		FUZZ_CHECK_MSG(rc == 0 || rc == -EINVAL, "parse: %d", rc);
		if (rc == 0)
			FUZZ_CHECK(addrp >= (char *)&net && addrp < (char *)(&net + 1));
	}
	kfree_skb(skb);
	return 0;
}
