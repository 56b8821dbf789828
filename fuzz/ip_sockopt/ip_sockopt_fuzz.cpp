// SOL_IP options from user space: each input is a run of calls, each a control byte, an
// option byte, a two-byte length and, for a set, that many value bytes. The control byte
// picks set or get, the native or the 32-bit entry, and the socket (stream, datagram or
// raw). Every buffer is exactly as long as the caller says, so the sanitizers see any byte
// read past the value or written past the length. Each result is one the options answer,
// a get never reports more than the caller's length, and after the sockets close their
// option memory is 0 and every object they took is back.
#include <cstring>
#include <vector>

#include "../../net/ipv4/tests/inet_sock_fixture.h"
#include "fuzz_kernel.h"

#include <ombri/inetdevice.h>
#include <uapi/ombri/if.h>
#include <uapi/ombri/sockios.h>

namespace {

netdev_tx_t drop_xmit(struct sk_buff *skb, struct net_device *)
{
	kfree_skb(skb);
	return NETDEV_TX_OK;
}
const struct net_device_ops drop_ops = {.ndo_start_xmit = drop_xmit};
void f_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &drop_ops;
	dev->needs_free_netdev = true;
}

void up(const char *name, u32 addr)
{
	struct net_device *dev = alloc_netdev(0, name, NET_NAME_USER, f_setup);
	FUZZ_CHECK(dev);
	rtnl_lock();
	FUZZ_CHECK(register_netdevice(dev) == 0);
	FUZZ_CHECK(dev_change_flags(dev, dev->flags | IFF_UP, nullptr) == 0);
	rtnl_unlock();
	struct ifreq ifr = {};
	memcpy(ifr.ifr_name, name, strlen(name) + 1);
	struct sockaddr_in *sin = (struct sockaddr_in *)&ifr.ifr_addr;
	sin->sin_family = AF_INET;
	sin->sin_addr.s_addr = cpu_to_be32(addr);
	FUZZ_CHECK(devinet_ioctl(&init_net, SIOCSIFADDR, &ifr) == 0);
}

bool allowed(int err)
{
	switch (err) {
	case 0: case -EINVAL: case -ENOPROTOOPT: case -EFAULT: case -EPERM: case -ENOBUFS: case -EADDRNOTAVAIL:
	case -EADDRINUSE: case -EPROTO: case -EMSGSIZE: case -ENOTCONN: case -EOPNOTSUPP: case -ENOMEM:
		return true;
	default:
		return false;
	}
}

void one_input(const uint8_t *data, size_t size)
{
	fuzz::heap_watch watch;
	struct sock *socks[3] = {inet_sock_test::make_sock(SOCK_STREAM, IPPROTO_TCP),
				 inet_sock_test::make_sock(SOCK_DGRAM), inet_sock_test::make_sock(SOCK_RAW, 254)};
	while (size >= 4) {
		u8 ctl = data[0];
		int optname = data[1] % 71;
		size_t len = ((size_t)data[2] << 8 | data[3]) % 301;
		data += 4;
		size -= 4;
		struct sock *sk = socks[(ctl >> 2) % 3];
		bool compat = ctl & 2;
		int err;
		if (ctl & 1) {
			// An exact-size copy of the value: nothing past it is there to read.
			if (len > size)
				len = size;
			u8 *val = (u8 *)malloc(len ? len : 1);
			memcpy(val, data, len);
			data += len;
			size -= len;
			err = compat ? compat_ip_setsockopt(sk, SOL_IP, optname, sockopt_kernel(len ? val : nullptr),
							    (unsigned int)len)
				     : ip_setsockopt(sk, SOL_IP, optname, sockopt_kernel(len ? val : nullptr),
						     (unsigned int)len);
			free(val);
		} else {
			u8 *val = (u8 *)malloc(len ? len : 1);
			int *olen = (int *)malloc(sizeof(int));
			*olen = (int)len;
			// IP_PKTOPTIONS writes control messages to user memory; a kernel buffer faults.
			err = compat ? compat_ip_getsockopt(sk, SOL_IP, optname, sockopt_kernel(val), sockopt_kernel(olen))
				     : ip_getsockopt(sk, SOL_IP, optname, sockopt_kernel(val), sockopt_kernel(olen));
			if (err == 0)
				FUZZ_CHECK_MSG(*olen >= 0 && (size_t)*olen <= len, "option %d: %d bytes reported into %zu",
					       optname, *olen, len);
			free(olen);
			free(val);
		}
		FUZZ_CHECK_MSG(allowed(err), "option %d (%s, %s): %d", optname, ctl & 1 ? "set" : "get",
			       compat ? "32-bit" : "native", err);
	}
	// A raw socket leaves the router-alert chain as its close would.
	ip_ra_control(socks[2], 0, nullptr);
	for (struct sock *sk : socks) {
		FUZZ_CHECK_MSG(atomic_read(&sk->sk_omem_alloc) == 0, "%d bytes of option memory",
			       atomic_read(&sk->sk_omem_alloc));
		inet_sock_test::close_sock(sk);
	}
	rcu_barrier();
	FUZZ_CHECK(init_net.ipv4.ra_chain == nullptr);
	watch.check();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_console();
	sleepers::machine_env->SetUp();
	nl_test::machine_up();
	vfs_test::run_in_task([] {
		up("t0", 0x0a000001);
		// What the first calls make once (the multicast device look-up's caches).
		struct sock *sk = inet_sock_test::make_sock(SOCK_DGRAM);
		struct in_addr a = {cpu_to_be32(0x0a000001)};
		ip_setsockopt(sk, SOL_IP, IP_MULTICAST_IF, sockopt_kernel(&a), sizeof(a));
		inet_sock_test::close_sock(sk);
		rcu_barrier();
	});
	fuzz::watch_allocations();
	fuzz::quiet_console();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 4 || size > 4096)
		return -1;
	vfs_test::run_in_task([&] { one_input(data, size); });
	return 0;
}
