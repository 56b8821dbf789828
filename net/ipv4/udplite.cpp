// UDP-Lite over IPv4: UDP's socket code with partial checksum coverage, in a table, a
// protocol slot, a socket-switch entry and a proc file of its own.
#include <ombri/af_inet.h>
#include <ombri/export.h>
#include <ombri/net_namespace.h>
#include <ombri/printk.h>
#include <ombri/proc_fs.h>
#include <ombri/netdevice.h>
#include <ombri/protocol.h>
#include <ombri/seq_file.h>
#include <ombri/udp.h>

// Gives UDP-Lite an identity of its own on top of the shared UDP socket code. udplite_prot offers
// UDP's operations but points them at udplite_table, so its sockets are kept apart from UDP's.
// Registration ties the protocol to received packets, to socket creation and to a proc listing in
// each network namespace. udplite4_register has to run before such sockets can be created.
struct udp_table udplite_table;

extern "C" int udp4_compat_setsockopt(struct sock *sk, int level, int optname, struct sockopt_buf optval,
				      unsigned int optlen);
extern "C" int udp4_compat_getsockopt(struct sock *sk, int level, int optname, struct sockopt_buf optval,
				      struct sockopt_buf optlen);

struct proto udplite_prot = [] {
	struct proto p = {};
	// Nine bytes are the eight characters and the closing zero.
	__builtin_memcpy(p.name, "UDP-Lite", 9);
	p.close = udp_lib_close;
	p.connect = ip4_datagram_connect;
	p.disconnect = udp_disconnect;
	p.ioctl = udp_ioctl;
	p.init = udplite_sk_init;
	p.destroy = udp_sock_destroy;
	p.setsockopt = udp4_setsockopt;
	p.getsockopt = udp4_getsockopt;
	p.compat_setsockopt = udp4_compat_setsockopt;
	p.compat_getsockopt = udp4_compat_getsockopt;
	p.sendmsg = udp_sendmsg;
	p.recvmsg = udp4_recvmsg;
	p.sendpage = udp4_sendpage;
	p.hash = udp_lib_hash;
	p.unhash = udp_lib_unhash;
	p.rehash = udp4_rehash_addr;
	p.get_port = udp4_bind_port;
	p.memory_allocated = &udp_memory_allocated;
	p.sysctl_mem = sysctl_udp_mem;
	// The shared receive code reaches reader_queue and forward_deficit through udp_sk, so a socket
	// needs the room of a whole udp_sock.
	p.obj_size = sizeof(struct udp_sock);
	p.h = &udplite_table;
	return p;
}();
EXPORT_SYMBOL(udplite_prot);

namespace {

const struct net_protocol udplite_protocol = {
	.handler = udplite_input,
	.err_handler = udplite_icmp_err,
	.no_policy = 1,
	.netns_ok = 1,
};

struct inet_protosw udplite4_protosw = {
	.type = SOCK_DGRAM,
	.protocol = IPPROTO_UDPLITE,
	.prot = &udplite_prot,
	.ops = &inet_dgram_ops,
	.flags = INET_PROTOSW_PERMANENT,
};

struct udp_seq_afinfo udplite4_seq_afinfo = {AF_INET, &udplite_table};

int udplite4_proc_init_net(struct net *net)
{
	if (!proc_create_net_data("udplite", 0444, net->proc_net, &udp_seq_ops, sizeof(struct udp_iter_state),
				  &udplite4_seq_afinfo))
		return -ENOMEM;
	return 0;
}

void udplite4_proc_exit_net(struct net *net) { remove_proc_entry("udplite", net->proc_net); }

struct pernet_operations udplite4_net_ops = {
	.init = udplite4_proc_init_net,
	.exit = udplite4_proc_exit_net,
};

} // namespace

extern "C" void udplite4_register(void)
{
	// The table is set up first because udplite_prot already points to it. The socket-switch entry
	// follows the receive handler, so no socket is created before packets can be delivered.
	udp_table_init(&udplite_table, "UDP-Lite");
	if (proto_register(&udplite_prot, 1))
		goto out_register_err;
	if (inet_add_protocol(&udplite_protocol, IPPROTO_UDPLITE) < 0)
		goto out_unregister_proto;
	inet_register_protosw(&udplite4_protosw);
	// A failure here costs only the proc file; the protocol stays registered.
	if (register_pernet_subsys(&udplite4_net_ops))
		pr_err("UDPLite: %s: Cannot register /proc!\n", __func__);
	return;
out_unregister_proto:
	// Only proto_register has succeeded by now, so it alone is undone.
	proto_unregister(&udplite_prot);
out_register_err:
	pr_crit("UDPLite: %s: Cannot add UDP-Lite protocol\n", __func__);
}
