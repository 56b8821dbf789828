// The flow dissector's program hook: one dissector program per network namespace, attached,
// detached and queried through the bpf call, run in place of the built-in parser for every
// packet dissected in that namespace, its keys copied into the caller's target. A dying
// namespace's program goes with it.
#include <ombri/bpf.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/filter_skb.h>
#include <ombri/flow_dissector.h>
#include <ombri/mutex.h>
#include <ombri/net_namespace.h>
#include <ombri/nsproxy.h>
#include <ombri/preempt.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/skbuff.h>
#include <ombri/string.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/if_ether.h>

namespace {

// Serialises attaches and detaches of every namespace; runs read the program under RCU.
DEFINE_MUTEX(flow_dissector_mutex);

// For writers only: the caller must hold flow_dissector_mutex, which takes the place of an RCU
// read section here.
struct bpf_prog *attached_prog(const struct net *net)
{
	return rcu_dereference_protected(net->flow_dissector_prog, mutex_is_locked(&flow_dissector_mutex));
}

// Drops the reference the namespace still holds. The mutex keeps a concurrent detach from putting
// the same program twice.
void flow_dissector_pernet_pre_exit(struct net *net)
{
	mutex_lock(&flow_dissector_mutex);
	struct bpf_prog *prog = attached_prog(net);
	if (prog) {
		RCU_INIT_POINTER(net->flow_dissector_prog, nullptr);
		bpf_prog_put(prog);
	}
	mutex_unlock(&flow_dissector_mutex);
}

struct pernet_operations flow_dissector_pernet_ops = {};

template <typename T>
T *target_key(struct flow_dissector *d, enum flow_dissector_key_id id, void *target)
{
	return dissector_uses_key(d, id) ? (T *)skb_flow_dissector_target(d, id, target) : nullptr;
}

} // namespace

// Registers the namespace exit hook once. The flag is set only on success, so a failed call may be
// repeated. It has no lock of its own, so calls must not overlap.
int skb_flow_dissector_bpf_setup(void)
{
	static bool registered;
	if (registered)
		return 0;
	flow_dissector_pernet_ops.pre_exit = flow_dissector_pernet_pre_exit;
	int err = register_pernet_subsys(&flow_dissector_pernet_ops);
	registered = !err;
	return err;
}

// Works on the calling task's namespace. No reference is taken here, yet detach and namespace exit
// each put one, so on success the caller's reference passes to the namespace. On -EEXIST it stays
// with the caller.
int skb_flow_dissector_bpf_prog_attach(const union bpf_attr *, struct bpf_prog *prog)
{
	struct net *net = current->nsproxy->net_ns;
	mutex_lock(&flow_dissector_mutex);
	if (attached_prog(net)) {
		// One program per namespace: the first stays until detached.
		mutex_unlock(&flow_dissector_mutex);
		return -EEXIST;
	}
	// Publishes with a barrier, so that a reader who sees the pointer also sees the program's
	// contents.
	rcu_assign_pointer(net->flow_dissector_prog, prog);
	mutex_unlock(&flow_dissector_mutex);
	return 0;
}

int skb_flow_dissector_bpf_prog_detach(const union bpf_attr *)
{
	struct net *net = current->nsproxy->net_ns;
	mutex_lock(&flow_dissector_mutex);
	struct bpf_prog *prog = attached_prog(net);
	if (!prog) {
		mutex_unlock(&flow_dissector_mutex);
		return -ENOENT;
	}
	// The pointer is cleared before the reference is dropped, so no new reader can pick up a
	// program on its way out. Storing null needs no barrier.
	RCU_INIT_POINTER(net->flow_dissector_prog, nullptr);
	mutex_unlock(&flow_dissector_mutex);
	// Readers of the old pointer finish before the program's memory goes (its free waits
	// for a grace period).
	bpf_prog_put(prog);
	return 0;
}

// Unlike attach and detach, this looks at the namespace behind target_fd, not the caller's own.
// The lookup takes a reference, which put_net gives back.
int skb_flow_dissector_prog_query(const union bpf_attr *attr, union bpf_attr __user *uattr)
{
	if (attr->query.query_flags)
		return -EINVAL;
	struct net *net = get_net_ns_by_fd((int)attr->query.target_fd);
	if (IS_ERR(net))
		return (int)PTR_ERR(net);
	u32 prog_id = 0, prog_cnt = 0, flags = 0;
	// The id is copied to a local inside the read section. The program may be detached right after
	// it, and copying to user memory can sleep, which is not allowed here.
	rcu_read_lock();
	struct bpf_prog *prog = rcu_dereference(net->flow_dissector_prog);
	if (prog) {
		prog_cnt = 1;
		prog_id = prog->aux->id;
	}
	rcu_read_unlock();
	put_net(net);
	void __user *prog_ids = (void __user *)(unsigned long)attr->query.prog_ids;
	if (copy_to_user(&uattr->query.attach_flags, &flags, sizeof(flags)) ||
	    copy_to_user(&uattr->query.prog_cnt, &prog_cnt, sizeof(prog_cnt)))
		return -EFAULT;
	// The count has been reported by now. A caller that gave no room for ids, or a namespace
	// without a program, is a success that ends here.
	if (!attr->query.prog_cnt || !prog_ids || !prog_cnt)
		return 0;
	if (copy_to_user(prog_ids, &prog_id, sizeof(prog_id)))
		return -EFAULT;
	return 0;
}

// Runs the program and forces its offsets into range. The program works on ctx->flow_keys, which
// is prepared here, so the caller need not initialise it.
bool bpf_flow_dissect(struct bpf_prog *prog, struct bpf_flow_dissector *ctx, __be16 proto, int nhoff, int hlen,
		      unsigned int flags)
{
	struct bpf_flow_keys *keys = ctx->flow_keys;
	// Fields the program leaves alone read as 0 afterwards instead of as stack contents.
	memset(keys, 0, sizeof(*keys));
	// For an skb the caller passes skb->protocol, not the out-of-band tag's protocol, since that
	// tag is not in the bytes the program sees.
	keys->n_proto = proto;
	keys->nhoff = (u16)nhoff;
	keys->thoff = (u16)nhoff;
	keys->flags = flags;
	preempt_disable();
	u32 result = BPF_PROG_RUN(prog, ctx);
	preempt_enable();
	// The network offset is held between the starting offset and hlen, then the transport offset
	// between that result and hlen, so the order matters. With a start of 14 and hlen 60, offsets
	// of 0 and 80 become 14 and 60.
	int lo = nhoff, n = keys->nhoff;
	keys->nhoff = (u16)(n < lo ? lo : n > hlen ? hlen : n);
	int t = keys->thoff;
	keys->thoff = (u16)(t < keys->nhoff ? keys->nhoff : t > hlen ? hlen : t);
	return result == BPF_OK;
}

// The namespace's program, if one is attached, dissects instead of the built-in parser; its
// keys go into those of the caller's dissector that it uses.
bool skb_flow_dissect_bpf(const struct net *net, const struct sk_buff *skb, struct flow_dissector *d, void *target,
			  const void *data, __be16 proto, int nhoff, int hlen, unsigned int flags, bool *result)
{
	// False means that no program ran and *result was not set, so the caller goes on with the
	// built-in parser.
	if (!net)
		return false;
	rcu_read_lock();
	struct bpf_prog *prog = rcu_dereference(net->flow_dissector_prog);
	if (!prog) {
		rcu_read_unlock();
		return false;
	}
	struct bpf_flow_keys flow_keys;
	struct bpf_flow_dissector ctx = {};
	ctx.flow_keys = &flow_keys;
	ctx.skb = skb;
	ctx.data = (void *)data;
	// The program's window is the first hlen bytes. For an skb dissected without a separate buffer
	// that is the linear part.
	ctx.data_end = (u8 *)data + hlen;
	*result = bpf_flow_dissect(prog, &ctx, skb ? skb->protocol : proto, nhoff, hlen, flags);
	rcu_read_unlock();

	auto *control = (struct flow_dissector_key_control *)skb_flow_dissector_target(d, FLOW_DISSECTOR_KEY_CONTROL, target);
	auto *basic = (struct flow_dissector_key_basic *)skb_flow_dissector_target(d, FLOW_DISSECTOR_KEY_BASIC, target);
	// Copied whatever the verdict was, so a rejected packet still reports its offsets and
	// protocols. From here on only the local flow_keys is used, so the read section may already be
	// over.
	control->thoff = flow_keys.thoff;
	if (flow_keys.is_frag)
		control->flags |= FLOW_DIS_IS_FRAGMENT;
	if (flow_keys.is_first_frag)
		control->flags |= FLOW_DIS_FIRST_FRAG;
	if (flow_keys.is_encap)
		control->flags |= FLOW_DIS_ENCAPSULATION;
	basic->n_proto = flow_keys.n_proto;
	basic->ip_proto = flow_keys.ip_proto;
	auto *v4 = target_key<struct flow_dissector_key_ipv4_addrs>(d, FLOW_DISSECTOR_KEY_IPV4_ADDRS, target);
	auto *v6 = target_key<struct flow_dissector_key_ipv6_addrs>(d, FLOW_DISSECTOR_KEY_IPV6_ADDRS, target);
	// Addresses are taken only when the family the program reports is one the dissector asked for.
	// Otherwise addr_type keeps the caller's value and the address key is not written.
	if (flow_keys.addr_proto == cpu_to_be16(ETH_P_IP) && v4) {
		control->addr_type = FLOW_DISSECTOR_KEY_IPV4_ADDRS;
		v4->src = flow_keys.ipv4_src;
		v4->dst = flow_keys.ipv4_dst;
	} else if (flow_keys.addr_proto == cpu_to_be16(ETH_P_IPV6) && v6) {
		control->addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
		memcpy(&v6->src, flow_keys.ipv6_src, sizeof(v6->src));
		memcpy(&v6->dst, flow_keys.ipv6_dst, sizeof(v6->dst));
	}
	auto *ports = target_key<struct flow_dissector_key_ports>(d, FLOW_DISSECTOR_KEY_PORTS, target);
	if (!ports)
		ports = target_key<struct flow_dissector_key_ports>(d, FLOW_DISSECTOR_KEY_PORTS_RANGE, target);
	if (ports) {
		ports->src = flow_keys.sport;
		ports->dst = flow_keys.dport;
	}
	// The program gives the label in network order, while the key holds it in host order, as the
	// built-in parser stores it.
	if (auto *tags = target_key<struct flow_dissector_key_tags>(d, FLOW_DISSECTOR_KEY_FLOW_LABEL, target))
		tags->flow_label = be32_to_cpu(flow_keys.flow_label);
	return true;
}
