/* BPF programs over packets and sockets: the window of direct packet access kept in a
 * packet's control block, the flow dissector's program context, the checked runs that keep
 * the control block, and the tables of the networking program types. */
#ifndef OMBRI_FILTER_SKB_H
#define OMBRI_FILTER_SKB_H

#include <ombri/bpf.h>
#include <ombri/filter.h>
#include <ombri/netdevice.h>
#include <ombri/netdev_datapath.h>
#include <ombri/skbuff.h>
#include <ombri/string.h>

struct sock;
struct bpf_flow_keys;

/* The control block while a program with direct packet access runs: the traffic-control
 * block (with the 20 bytes the program's cb[] words live in), then the metadata start and
 * the end of the linear data. */
struct bpf_skb_data_end {
	struct qdisc_skb_cb qdisc_cb;
	void *data_meta;
	void *data_end;
};
static_assert(sizeof(struct bpf_skb_data_end) <= sizeof(((struct sk_buff *)0)->cb), "fits the control block");

/* Where a stream-parser program's cb[] words live: 8 bytes below the traffic-control ones. */
#define SK_SKB_CB_DATA_OFF (__builtin_offsetof(struct qdisc_skb_cb, data) - 8)

static inline void bpf_compute_data_pointers(struct sk_buff *skb)
{
	struct bpf_skb_data_end *cb = (struct bpf_skb_data_end *)skb->cb;
	cb->data_meta = skb->data - skb_shinfo(skb)->meta_len;
	cb->data_end = skb->data + skb_headlen(skb);
}

/* The stream parser keeps only the end of the linear data. */
static inline void bpf_compute_data_end_sk_skb(struct sk_buff *skb)
{
	((struct bpf_skb_data_end *)skb->cb)->data_end = skb->data + skb_headlen(skb);
}

/* The context of a flow-dissector program. */
struct bpf_flow_dissector {
	struct bpf_flow_keys *flow_keys;
	const struct sk_buff *skb;
	void *data;
	void *data_end;
};

/* Runs a program on a packet; a program that uses the cb[] words finds them zero and leaves
 * them as they were. */
static inline u32 bpf_prog_run_save_cb(const struct bpf_prog *prog, struct sk_buff *skb)
{
	if (!prog->cb_access)
		return BPF_PROG_RUN(prog, skb);
	unsigned char *words = ((struct qdisc_skb_cb *)skb->cb)->data;
	unsigned char saved[QDISC_CB_PRIV_LEN];
	memcpy(saved, words, sizeof(saved));
	memset(words, 0, sizeof(saved));
	u32 ret = BPF_PROG_RUN(prog, skb);
	memcpy(words, saved, sizeof(saved));
	return ret;
}

/* Per-CPU state of a redirect a traffic-control program asked for. */
struct bpf_redirect_info {
	u32 flags;
	u32 tgt_index;
	void *tgt_value;
	struct bpf_map *map;
	struct bpf_map *map_to_flush;
	u32 kern_flags;
};

/* The kernel context of one reuseport selection run. */
struct reuseport_run_ctx {
	struct sk_buff *skb;
	struct sock *sk;
	struct sock *selected_sk;
	void *data_end;
	u32 hash;
	u32 reuseport_id;
	bool bind_inany;
};

/* What IPv6 offers the helpers once it has started; null before. */
struct ipv6_bpf_stub {
	int (*inet6_bind)(struct sock *sk, struct sockaddr *uaddr, int addr_len, bool force_bind_address_no_port,
			  bool with_lock);
};

__BEGIN_DECLS
extern const struct ipv6_bpf_stub *ipv6_bpf_stub;

extern const struct bpf_verifier_ops cg_sock_addr_verifier_ops, sock_ops_verifier_ops, sk_reuseport_verifier_ops;
extern const struct bpf_prog_ops cg_sock_addr_prog_ops, sock_ops_prog_ops, sk_reuseport_prog_ops;
/* The socket-side helpers (net/core/filter_sock_helpers.cpp). */
extern const struct bpf_func_proto bpf_get_socket_cookie_sock_addr_proto, bpf_get_socket_cookie_sock_ops_proto,
	bpf_bind_proto, bpf_setsockopt_proto, sk_select_reuseport_proto, sk_reuseport_load_bytes_proto,
	sk_reuseport_load_bytes_relative_proto;

extern const struct bpf_verifier_ops sk_filter_verifier_ops, tc_cls_act_verifier_ops, cg_skb_verifier_ops,
	lwt_in_verifier_ops, lwt_out_verifier_ops, lwt_xmit_verifier_ops, lwt_seg6local_verifier_ops,
	sk_skb_verifier_ops, flow_dissector_verifier_ops, cg_sock_verifier_ops, xdp_verifier_ops;
extern const struct bpf_prog_ops sk_filter_prog_ops, tc_cls_act_prog_ops, cg_skb_prog_ops, lwt_in_prog_ops,
	lwt_out_prog_ops, lwt_xmit_prog_ops, lwt_seg6local_prog_ops, sk_skb_prog_ops, flow_dissector_prog_ops,
	cg_sock_prog_ops, xdp_prog_ops;

int bpf_prog_test_run_skb(struct bpf_prog *prog, const union bpf_attr *kattr, union bpf_attr __user *uattr);
int bpf_prog_test_run_flow_dissector(struct bpf_prog *prog, const union bpf_attr *kattr,
				     union bpf_attr __user *uattr);
int bpf_prog_test_run_xdp(struct bpf_prog *prog, const union bpf_attr *kattr, union bpf_attr __user *uattr);

/* The skb helpers the per-type sets hand out (net/core/filter_helpers.cpp). */
extern const struct bpf_func_proto bpf_skb_load_bytes_proto, bpf_skb_load_bytes_relative_proto,
	bpf_flow_dissector_load_bytes_proto, bpf_skb_store_bytes_proto, bpf_skb_pull_data_proto,
	sk_skb_pull_data_proto, bpf_l3_csum_replace_proto, bpf_l4_csum_replace_proto, bpf_csum_diff_proto,
	bpf_csum_update_proto, bpf_redirect_proto, bpf_clone_redirect_proto, bpf_get_cgroup_classid_proto,
	bpf_get_route_realm_proto, bpf_get_hash_recalc_proto, bpf_set_hash_invalid_proto, bpf_set_hash_proto,
	bpf_skb_change_type_proto, bpf_skb_change_tail_proto, sk_skb_change_tail_proto, bpf_skb_adjust_room_proto,
	bpf_get_socket_cookie_proto, bpf_get_socket_uid_proto, bpf_sk_fullsock_proto,
	bpf_lwt_push_encap_proto, bpf_tail_call_proto, bpf_skb_vlan_push_proto, bpf_skb_vlan_pop_proto,
	bpf_skb_change_head_proto, sk_skb_change_head_proto, bpf_skb_under_cgroup_proto, bpf_skb_cgroup_id_proto,
	bpf_skb_ancestor_cgroup_id_proto, bpf_skb_change_proto_proto, bpf_skb_ecn_set_ce_proto;

/* The socket views of pointers helpers return. */
bool bpf_sock_is_valid_access(int off, int size, enum bpf_access_type type, struct bpf_insn_access_aux *info);
bool bpf_sock_common_is_valid_access(int off, int size, enum bpf_access_type type, struct bpf_insn_access_aux *info);
u32 bpf_sock_convert_ctx_access(enum bpf_access_type type, const struct bpf_insn *si, struct bpf_insn *insn_buf,
				struct bpf_prog *prog, u32 *target_size);

/* Socket-local storage (net/core/bpf_sk_storage.cpp): the map type, its helpers, and the
 * socket layer's destruct and clone entries. */
extern const struct bpf_map_ops sk_storage_map_ops;
extern const struct bpf_func_proto bpf_sk_storage_get_proto, bpf_sk_storage_delete_proto;
void bpf_sk_storage_free(struct sock *sk);
int bpf_sk_storage_clone(const struct sock *sk, struct sock *newsk);

/* The CPU's pending redirect. */
struct bpf_redirect_info *bpf_redirect_info_this_cpu(void);
/* Carries out the redirect a program recorded; the packet is consumed either way. */
int skb_do_redirect(struct sk_buff *skb);
__END_DECLS

#endif
