// Programs as objects of the bpf call: loading, references, ids and the locked-memory
// charge, "bpf-prog" files and their fdinfo, programs by descriptor, and the commands that
// connect programs to hooks (attach, detach, query, test run, raw tracepoints).
#include <asm/page.h>
#include <ombri/anon_inodes.h>
#include <ombri/bpf-cgroup.h>
#include <ombri/bpf.h>
#include <ombri/flow_dissector.h>
#include <ombri/bpf_verifier.h>
#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/idr.h>
#include <ombri/kernel.h>
#include <ombri/percpu.h>
#include <ombri/perf_event.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/sched_user.h>
#include <ombri/security.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/timekeeping.h>
#include <ombri/uaccess.h>
#include <ombri/vmalloc.h>
#include <uapi/ombri/capability.h>
#include <uapi/ombri/fcntl.h>
#include <uapi/ombri/perf_event.h>

#include "bpf_prog_services.h"
#include "syscall_internal.h"

namespace bpf_sys {
DEFINE_IDR(prog_idr);
DEFINE_SPINLOCK(prog_idr_lock);
} // namespace bpf_sys

using namespace bpf_sys;

namespace {

constexpr u32 kLoadFlags = BPF_F_STRICT_ALIGNMENT | BPF_F_ANY_ALIGNMENT | BPF_F_TEST_RND_HI32 | BPF_F_TEST_STATE_FREQ;

// The program type each attach type serves (-1: none).
constexpr s32 kAttachProgType[__MAX_BPF_ATTACH_TYPE] = {
	BPF_PROG_TYPE_CGROUP_SKB,	  BPF_PROG_TYPE_CGROUP_SKB,	    BPF_PROG_TYPE_CGROUP_SOCK,
	BPF_PROG_TYPE_SOCK_OPS,		  BPF_PROG_TYPE_SK_SKB,		    BPF_PROG_TYPE_SK_SKB,
	BPF_PROG_TYPE_CGROUP_DEVICE,	  BPF_PROG_TYPE_SK_MSG,		    BPF_PROG_TYPE_CGROUP_SOCK_ADDR,
	BPF_PROG_TYPE_CGROUP_SOCK_ADDR,	  BPF_PROG_TYPE_CGROUP_SOCK_ADDR,   BPF_PROG_TYPE_CGROUP_SOCK_ADDR,
	BPF_PROG_TYPE_CGROUP_SOCK,	  BPF_PROG_TYPE_CGROUP_SOCK,	    BPF_PROG_TYPE_CGROUP_SOCK_ADDR,
	BPF_PROG_TYPE_CGROUP_SOCK_ADDR,	  BPF_PROG_TYPE_LIRC_MODE2,	    BPF_PROG_TYPE_FLOW_DISSECTOR,
	BPF_PROG_TYPE_CGROUP_SYSCTL,	  BPF_PROG_TYPE_CGROUP_SOCK_ADDR,   BPF_PROG_TYPE_CGROUP_SOCK_ADDR,
	BPF_PROG_TYPE_CGROUP_SOCKOPT,	  BPF_PROG_TYPE_CGROUP_SOCKOPT,
};
static_assert(ARRAY_SIZE(kAttachProgType) == 23, "one program type per attach type");

// The attach types whose programs a control group keeps.
bool is_cgroup_attach(u32 type)
{
	switch (type) {
	case BPF_CGROUP_INET_INGRESS:
	case BPF_CGROUP_INET_EGRESS:
	case BPF_CGROUP_INET_SOCK_CREATE:
	case BPF_CGROUP_SOCK_OPS:
	case BPF_CGROUP_DEVICE:
	case BPF_CGROUP_INET4_BIND:
	case BPF_CGROUP_INET6_BIND:
	case BPF_CGROUP_INET4_CONNECT:
	case BPF_CGROUP_INET6_CONNECT:
	case BPF_CGROUP_INET4_POST_BIND:
	case BPF_CGROUP_INET6_POST_BIND:
	case BPF_CGROUP_UDP4_SENDMSG:
	case BPF_CGROUP_UDP6_SENDMSG:
	case BPF_CGROUP_SYSCTL:
	case BPF_CGROUP_UDP4_RECVMSG:
	case BPF_CGROUP_UDP6_RECVMSG:
	case BPF_CGROUP_GETSOCKOPT:
	case BPF_CGROUP_SETSOCKOPT:
		return true;
	default:
		return false;
	}
}

int prog_charge_pages(struct bpf_prog *prog)
{
	struct user_struct *user = get_uid(current_user());
	int ret = __bpf_prog_charge(user, prog->pages);
	if (ret) {
		free_uid(user);
		return ret;
	}
	prog->aux->user = user;
	return 0;
}

void prog_uncharge_pages(struct bpf_prog *prog)
{
	struct user_struct *user = prog->aux->user;
	__bpf_prog_uncharge(user, prog->pages);
	free_uid(user);
	prog->aux->user = nullptr;
}

int prog_assign_id(struct bpf_prog *prog)
{
	idr_preload(GFP_KERNEL);
	spin_lock_bh(&prog_idr_lock);
	int id = idr_alloc_cyclic(&prog_idr, prog, 1, INT_MAX, GFP_ATOMIC);
	if (id > 0)
		prog->aux->id = (u32)id;
	spin_unlock_bh(&prog_idr_lock);
	idr_preload_end();
	if (WARN_ON_ONCE(!id))
		return -ENOSPC;
	return id > 0 ? 0 : id;
}

void prog_free_id(struct bpf_prog *prog, bool do_idr_lock)
{
	// A program whose load failed before the id step has none.
	if (!prog->aux->id)
		return;
	if (do_idr_lock)
		spin_lock_bh(&prog_idr_lock);
	idr_remove(&prog_idr, prog->aux->id);
	prog->aux->id = 0;
	if (do_idr_lock)
		spin_unlock_bh(&prog_idr_lock);
}

void free_used_maps(struct bpf_prog_aux *aux)
{
	for (u32 i = 0; i < aux->used_map_cnt; i++) {
		if (bpf_map_is_cgroup_storage(aux->used_maps[i]))
			bpf_cgroup_storage_release(aux->prog, aux->used_maps[i]);
		bpf_map_put(aux->used_maps[i]);
	}
	kfree(aux->used_maps);
	aux->used_maps = nullptr;
	aux->used_map_cnt = 0;
}

// Programs run under RCU: the maps and the charge outlive every run that may still be on a CPU.
void prog_put_rcu_cb(struct rcu_head *rcu)
{
	struct bpf_prog_aux *aux = container_of(rcu, struct bpf_prog_aux, rcu);
	kvfree(aux->func_info);
	aux->func_info = nullptr;
	free_used_maps(aux);
	prog_uncharge_pages(aux->prog);
	security_bpf_prog_free(aux);
	bpf_prog_free(aux->prog);
}

// The stage that runs at once, for a program no one can reach any more.
void prog_unpublish(struct bpf_prog *prog)
{
	bpf_prog_kallsyms_del_all(prog);
	btf_put(prog->aux->btf);
	prog->aux->btf = nullptr;
	bpf_prog_free_linfo(prog);
}

void prog_drop_ref(struct bpf_prog *prog, bool do_idr_lock)
{
	if (!atomic_dec_and_test(&prog->aux->refcnt))
		return;
	perf_event_bpf_event(prog, PERF_BPF_EVENT_PROG_UNLOAD, 0);
	// The id goes first, so that no lookup by id finds a dying program.
	prog_free_id(prog, do_idr_lock);
	prog_unpublish(prog);
	call_rcu(&prog->aux->rcu, prog_put_rcu_cb);
}

int prog_release(struct inode *, struct file *filp)
{
	bpf_prog_put((struct bpf_prog *)filp->private_data);
	return 0;
}

void prog_show_fdinfo(struct seq_file *m, struct file *filp)
{
	const auto *prog = (const struct bpf_prog *)filp->private_data;
	char tag[sizeof(prog->tag) * 2 + 1];
	for (u32 i = 0; i < sizeof(prog->tag); i++)
		snprintf(tag + 2 * i, 3, "%02x", prog->tag[i]);
	u64 nsecs = 0, cnt = 0;
	int cpu;
	for_each_possible_cpu(cpu) {
		const struct bpf_prog_stats *st = per_cpu_ptr(prog->aux->stats, cpu);
		nsecs += READ_ONCE(st->nsecs);
		cnt += READ_ONCE(st->cnt);
	}
	seq_printf(m,
		   "prog_type:\t%u\nprog_jited:\t%u\nprog_tag:\t%s\nmemlock:\t%llu\nprog_id:\t%u\n"
		   "run_time_ns:\t%llu\nrun_cnt:\t%llu\n",
		   prog->type, (u32)prog->jited, tag, (unsigned long long)prog->pages * PAGE_SIZE, prog->aux->id,
		   (unsigned long long)nsecs, (unsigned long long)cnt);
}

ssize_t prog_read(struct file *, char __user *, size_t, loff_t *) { return -EINVAL; }
ssize_t prog_write(struct file *, const char __user *, size_t, loff_t *) { return -EINVAL; }

bool prog_get_ok(const struct bpf_prog *prog, const u32 *type, bool attach_drv)
{
	if (!type)
		return true;
	if (prog->type != *type)
		return false;
	return !prog->aux->offload_requested || attach_drv;
}

struct bpf_prog *prog_get_type_dev(u32 ufd, const u32 *type, bool attach_drv)
{
	struct fd f = fdget(ufd);
	if (!f.file)
		return (struct bpf_prog *)ERR_PTR(-EBADF);
	if (f.file->f_op != &prog_fops) {
		fdput(f);
		return (struct bpf_prog *)ERR_PTR(-EINVAL);
	}
	auto *prog = (struct bpf_prog *)f.file->private_data;
	if (!prog_get_ok(prog, type, attach_drv)) {
		fdput(f);
		return (struct bpf_prog *)ERR_PTR(-EINVAL);
	}
	prog = bpf_prog_inc(prog);
	fdput(f);
	return prog;
}

// Steps 4 and 5 of a load: the attach type a program is checked for.
int check_expected_attach_type(union bpf_attr *attr)
{
	if (attr->prog_type == BPF_PROG_TYPE_CGROUP_SOCK && !attr->expected_attach_type)
		attr->expected_attach_type = BPF_CGROUP_INET_SOCK_CREATE;
	u32 e = attr->expected_attach_type;
	switch (attr->prog_type) {
	case BPF_PROG_TYPE_CGROUP_SOCK:
		return e == BPF_CGROUP_INET_SOCK_CREATE || e == BPF_CGROUP_INET4_POST_BIND ||
				       e == BPF_CGROUP_INET6_POST_BIND
			       ? 0
			       : -EINVAL;
	case BPF_PROG_TYPE_CGROUP_SOCK_ADDR:
		switch (e) {
		case BPF_CGROUP_INET4_BIND:
		case BPF_CGROUP_INET6_BIND:
		case BPF_CGROUP_INET4_CONNECT:
		case BPF_CGROUP_INET6_CONNECT:
		case BPF_CGROUP_UDP4_SENDMSG:
		case BPF_CGROUP_UDP6_SENDMSG:
		case BPF_CGROUP_UDP4_RECVMSG:
		case BPF_CGROUP_UDP6_RECVMSG:
			return 0;
		default:
			return -EINVAL;
		}
	case BPF_PROG_TYPE_CGROUP_SKB:
		return e == BPF_CGROUP_INET_INGRESS || e == BPF_CGROUP_INET_EGRESS ? 0 : -EINVAL;
	case BPF_PROG_TYPE_CGROUP_SOCKOPT:
		return e == BPF_CGROUP_GETSOCKOPT || e == BPF_CGROUP_SETSOCKOPT ? 0 : -EINVAL;
	default:
		return 0;
	}
}

// A failure before the verifier ran: nothing of the program was published.
void free_unverified(struct bpf_prog *prog)
{
	prog_uncharge_pages(prog);
	security_bpf_prog_free(prog->aux);
	bpf_prog_free(prog);
}

// A failure of the verifier, the runtime or the id step: no reference was handed out, but
// symbols and line records may exist, and compiled functions may be reached by a grace
// period's readers.
void free_unreferenced(struct bpf_prog *prog)
{
	prog_unpublish(prog);
	if (prog->aux->func_cnt)
		call_rcu(&prog->aux->rcu, prog_put_rcu_cb);
	else
		prog_put_rcu_cb(&prog->aux->rcu);
}

} // namespace

namespace bpf_sys {

const struct file_operations prog_fops = {
	.read = prog_read,
	.write = prog_write,
	.release = prog_release,
	.show_fdinfo = prog_show_fdinfo,
};

struct bpf_prog *prog_inc_not_zero_locked(struct bpf_prog *prog)
{
	int refold = atomic_read(&prog->aux->refcnt);
	while (refold && atomic_cmpxchg(&prog->aux->refcnt, refold, refold + 1) != refold)
		refold = atomic_read(&prog->aux->refcnt);
	if (refold >= BPF_MAX_REFCNT) {
		// Called under the id lock: the put must not take it again.
		prog_drop_ref(prog, false);
		return (struct bpf_prog *)ERR_PTR(-EBUSY);
	}
	if (!refold)
		return (struct bpf_prog *)ERR_PTR(-ENOENT);
	return prog;
}

int prog_load(union bpf_attr *attr, union bpf_attr __user *uattr)
{
	if (attr_tail_set(attr, 108))
		return -EINVAL;
	if (attr->prog_flags & ~kLoadFlags)
		return -EINVAL;
	bool admin = capable(CAP_SYS_ADMIN);
	if (!attr->insn_cnt || attr->insn_cnt > (admin ? BPF_COMPLEXITY_LIMIT_INSNS : BPF_MAXINSNS))
		return -E2BIG;
	if (attr->prog_type != BPF_PROG_TYPE_SOCKET_FILTER && attr->prog_type != BPF_PROG_TYPE_CGROUP_SKB && !admin)
		return -EPERM;
	int err = check_expected_attach_type(attr);
	if (err)
		return err;

	struct bpf_prog *prog = bpf_prog_alloc(bpf_prog_size(attr->insn_cnt), GFP_USER);
	if (!prog)
		return -ENOMEM;
	prog->expected_attach_type = attr->expected_attach_type;
	prog->aux->offload_requested = attr->prog_ifindex != 0;
	err = security_bpf_prog_alloc(prog->aux);
	if (err) {
		bpf_prog_free(prog);
		return err;
	}
	err = prog_charge_pages(prog);
	if (err) {
		security_bpf_prog_free(prog->aux);
		bpf_prog_free(prog);
		return err;
	}
	prog->len = attr->insn_cnt;
	if (copy_from_user(prog->insnsi, u64_to_uptr(attr->insns), bpf_prog_insn_size(prog))) {
		err = -EFAULT;
		goto free_prog;
	}
	prog->orig_prog = nullptr;
	prog->jited = 0;
	atomic_set(&prog->aux->refcnt, 1);
	// No network device exists to run an offloaded program.
	if (prog->aux->offload_requested) {
		err = -EINVAL;
		goto free_prog;
	}
	if (attr->prog_type >= __MAX_BPF_PROG_TYPE || !bpf_prog_type_table[attr->prog_type]) {
		err = -EINVAL;
		goto free_prog;
	}
	prog->aux->ops = bpf_prog_type_table[attr->prog_type];
	prog->type = attr->prog_type;
	prog->aux->load_time = (u64)ktime_to_ns(ktime_get_boottime());
	err = obj_name_cpy(prog->aux->name, attr->prog_name);
	if (err)
		goto free_prog;

	err = bpf_check(&prog, attr, uattr);
	if (err < 0)
		goto free_used;
	prog = bpf_prog_select_runtime(prog, &err);
	if (err < 0)
		goto free_used;
	err = prog_assign_id(prog);
	if (err)
		goto free_used;

	// A program of several functions already has a symbol per function, its own image
	// being the first one's.
	if (!prog->aux->func_cnt)
		bpf_prog_kallsyms_add(prog);
	perf_event_bpf_event(prog, PERF_BPF_EVENT_PROG_LOAD, 0);
	err = bpf_prog_new_fd(prog);
	if (err < 0)
		// Visible by id already: someone may hold it, so it goes the normal way.
		bpf_prog_put(prog);
	return err;

free_used:
	free_unreferenced(prog);
	return err;
free_prog:
	free_unverified(prog);
	return err;
}

int prog_attach(const union bpf_attr *attr)
{
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	if (attr_tail_set(attr, 16))
		return -EINVAL;
	if (attr->attach_flags & ~(BPF_F_ALLOW_OVERRIDE | BPF_F_ALLOW_MULTI))
		return -EINVAL;
	if (attr->attach_type >= __MAX_BPF_ATTACH_TYPE)
		return -EINVAL;
	u32 ptype = (u32)kAttachProgType[attr->attach_type];
	struct bpf_prog *prog = prog_get_type_dev(attr->attach_bpf_fd, &ptype, false);
	if (IS_ERR(prog))
		return (int)PTR_ERR(prog);
	bool exact = ptype == BPF_PROG_TYPE_CGROUP_SOCK || ptype == BPF_PROG_TYPE_CGROUP_SOCK_ADDR ||
		     ptype == BPF_PROG_TYPE_CGROUP_SOCKOPT ||
		     (ptype == BPF_PROG_TYPE_CGROUP_SKB && prog->enforce_expected_attach_type);
	if (exact && prog->expected_attach_type != attr->attach_type) {
		bpf_prog_put(prog);
		return -EINVAL;
	}
	int ret;
	if (is_cgroup_attach((u32)attr->attach_type)) {
		// The group keeps the reference on success.
		ret = cgroup_bpf_prog_attach(attr, (enum bpf_prog_type)ptype, prog);
	} else if (attr->attach_type == BPF_FLOW_DISSECTOR) {
		// The namespace keeps the reference on success.
		ret = skb_flow_dissector_bpf_prog_attach(attr, prog);
	} else {
		// The socket-map and infrared hooks are not built; their program types have no
		// tables, so the type check above refuses every program first.
		ret = -EINVAL;
	}
	if (ret)
		bpf_prog_put(prog);
	return ret;
}

int prog_detach(const union bpf_attr *attr)
{
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	if (attr_tail_set(attr, 12))
		return -EINVAL;
	switch (attr->attach_type) {
	case BPF_SK_SKB_STREAM_PARSER:
	case BPF_SK_SKB_STREAM_VERDICT:
	case BPF_SK_MSG_VERDICT:
		return -EOPNOTSUPP;
	default:
		if (attr->attach_type < __MAX_BPF_ATTACH_TYPE && is_cgroup_attach(attr->attach_type))
			return cgroup_bpf_prog_detach(attr, (enum bpf_prog_type)kAttachProgType[attr->attach_type]);
		if (attr->attach_type == BPF_FLOW_DISSECTOR)
			return skb_flow_dissector_bpf_prog_detach(attr);
		// The infrared hook holds no program.
		return -EINVAL;
	}
}

int prog_query(const union bpf_attr *attr, union bpf_attr __user *uattr)
{
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	if (attr_tail_set(attr, 28))
		return -EINVAL;
	if (attr->query.query_flags & ~BPF_F_QUERY_EFFECTIVE)
		return -EINVAL;
	if (attr->query.attach_type < __MAX_BPF_ATTACH_TYPE && is_cgroup_attach(attr->query.attach_type))
		return cgroup_bpf_prog_query(attr, uattr);
	if (attr->query.attach_type == BPF_FLOW_DISSECTOR)
		return skb_flow_dissector_prog_query(attr, uattr);
	return -EINVAL;
}

int prog_test_run(const union bpf_attr *attr, union bpf_attr __user *uattr)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (attr_tail_set(attr, 64))
		return -EINVAL;
	if ((attr->test.ctx_size_in && !attr->test.ctx_in) || (!attr->test.ctx_size_in && attr->test.ctx_in))
		return -EINVAL;
	if ((attr->test.ctx_size_out && !attr->test.ctx_out) || (!attr->test.ctx_size_out && attr->test.ctx_out))
		return -EINVAL;
	struct bpf_prog *prog = bpf_prog_get(attr->test.prog_fd);
	if (IS_ERR(prog))
		return (int)PTR_ERR(prog);
	int ret = -ENOTSUPP;
	if (prog->aux->ops->test_run)
		ret = prog->aux->ops->test_run(prog, attr, uattr);
	bpf_prog_put(prog);
	return ret;
}

int raw_tp_release(struct inode *, struct file *filp)
{
	auto *raw_tp = static_cast<struct bpf_raw_tracepoint *>(filp->private_data);
	bpf_probe_unregister(raw_tp->btp, raw_tp->prog);
	bpf_prog_put(raw_tp->prog);
	bpf_put_raw_tracepoint(raw_tp->btp);
	kfree(raw_tp);
	return 0;
}

const struct file_operations raw_tp_fops = {
	.read = prog_read,
	.write = prog_write,
	.release = raw_tp_release,
};

// The program stays on the tracepoint while the returned file is open.
int raw_tp_open(const union bpf_attr *attr)
{
	char tp_name[128];
	long n = strncpy_from_user(tp_name, (const char __user *)u64_to_uptr(attr->raw_tracepoint.name),
				   sizeof(tp_name) - 1);
	if (n < 0)
		return (int)n;
	tp_name[sizeof(tp_name) - 1] = 0;
	struct bpf_raw_event_map *btp = bpf_get_raw_tracepoint(tp_name);
	if (!btp)
		return -ENOENT;
	int err = -ENOMEM, tp_fd;
	auto *raw_tp = static_cast<struct bpf_raw_tracepoint *>(kzalloc(sizeof(struct bpf_raw_tracepoint), GFP_USER));
	if (!raw_tp)
		goto out_put_btp;
	raw_tp->btp = btp;
	{
		struct bpf_prog *prog = bpf_prog_get(attr->raw_tracepoint.prog_fd);
		if (IS_ERR(prog)) {
			err = (int)PTR_ERR(prog);
			goto out_free_tp;
		}
		if (prog->type != BPF_PROG_TYPE_RAW_TRACEPOINT && prog->type != BPF_PROG_TYPE_RAW_TRACEPOINT_WRITABLE) {
			err = -EINVAL;
			goto out_put_prog;
		}
		err = bpf_probe_register(btp, prog);
		if (err)
			goto out_put_prog;
		raw_tp->prog = prog;
		tp_fd = anon_inode_getfd("bpf-raw-tracepoint", &raw_tp_fops, raw_tp, O_CLOEXEC);
		if (tp_fd < 0) {
			bpf_probe_unregister(btp, prog);
			err = tp_fd;
			goto out_put_prog;
		}
		return tp_fd;
	out_put_prog:
		bpf_prog_put(prog);
	}
out_free_tp:
	kfree(raw_tp);
out_put_btp:
	bpf_put_raw_tracepoint(btp);
	return err;
}

} // namespace bpf_sys

struct bpf_prog *bpf_prog_add(struct bpf_prog *prog, int i)
{
	if (atomic_add_return(i, &prog->aux->refcnt) > BPF_MAX_REFCNT) {
		atomic_sub(i, &prog->aux->refcnt);
		return (struct bpf_prog *)ERR_PTR(-EBUSY);
	}
	return prog;
}

void bpf_prog_sub(struct bpf_prog *prog, int i)
{
	// The last reference is never dropped this way: its owner would free nothing.
	WARN_ON(atomic_sub_return(i, &prog->aux->refcnt) == 0);
}

struct bpf_prog *bpf_prog_inc(struct bpf_prog *prog) { return bpf_prog_add(prog, 1); }

struct bpf_prog *bpf_prog_inc_not_zero(struct bpf_prog *prog)
{
	spin_lock_bh(&prog_idr_lock);
	prog = prog_inc_not_zero_locked(prog);
	spin_unlock_bh(&prog_idr_lock);
	return prog;
}

void bpf_prog_put(struct bpf_prog *prog) { prog_drop_ref(prog, true); }

u32 bpf_prog_id(const struct bpf_prog *prog) { return prog->aux->id; }

int bpf_prog_new_fd(struct bpf_prog *prog)
{
	int ret = security_bpf_prog(prog);
	if (ret < 0)
		return ret;
	return anon_inode_getfd("bpf-prog", &prog_fops, prog, O_RDWR | O_CLOEXEC);
}

struct bpf_prog *bpf_prog_get(u32 ufd) { return prog_get_type_dev(ufd, nullptr, false); }

struct bpf_prog *bpf_prog_get_type_dev(u32 ufd, enum bpf_prog_type type, bool attach_drv)
{
	u32 t = type;
	return prog_get_type_dev(ufd, &t, attach_drv);
}
