// The "TASKSTATS" generic-netlink family: accounting records of one task or thread group on
// request, the same records at every task exit to the listeners registered for the CPU it
// exits on, and the task counts of a control group.
#include "taskstats_internal.h"

#include <ombri/cgroup.h>
#include <ombri/cpumask.h>
#include <ombri/bitmap.h>
#include <ombri/cred.h>
#include <ombri/errno.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/init.h>
#include <ombri/list.h>
#include <ombri/net_namespace.h>
#include <ombri/netlink_sock.h>
#include <ombri/nlmsg.h>
#include <ombri/percpu.h>
#include <ombri/pid.h>
#include <ombri/pid_namespace.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/rwsem.h>
#include <ombri/sched.h>
#include <ombri/signal.h>
#include <ombri/signal_struct.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/task.h>
#include <ombri/timekeeping.h>
#include <uapi/ombri/cgroupstats.h>

// 100 bytes plus six characters per CPU of a 32-CPU machine.
#define TASKSTATS_CPUMASK_MAXLEN (100 + 6 * NR_CPUS)

namespace {

// Answers netlink requests for accounting records and sends such records out when tasks exit. A
// request passes tstats_pre_doit, which checks its attributes, then a command handler that builds
// a message, fills a record aside, copies it in and replies. On exit, taskstats_exit adds the
// thread to its group's shared record and, if the CPU's list has listeners, sends them one
// message. The listener lists are per CPU, each under its own semaphore, while the group record
// hangs off the signal struct under siglock. taskstats_init_early must run before anything else
// here, as it makes the record cache and the lists.
struct listener {
	struct list_head list;
	// The netlink port the records are sent to, taken from snd_portid of the registering request,
	// and not a process number.
	u32 pid;
	// Cleared when a send finds the port gone; the entry stays linked until a pass holding the
	// write lock frees it.
	char valid;
};

// Sending holds sem for reading, so it may mark entries but not unlink them; adding and removing
// entries needs it for writing.
struct listener_list {
	struct rw_semaphore sem;
	struct list_head list;
};

DEFINE_PER_CPU(struct listener_list, listener_array);
DEFINE_PER_CPU(u32, tstats_exit_seq);
struct kmem_cache *taskstats_cache;
bool tstats_family_ready;

enum actions {
	REGISTER,
	DEREGISTER,
	CPU_DONT_CARE,
};

// Indexed by attribute number, with 0 unused: two numeric IDs, two CPU lists as text, then one
// more number.
const struct nla_policy taskstats_cmd_get_policy[TASKSTATS_CMD_ATTR_MAX + 1] = {
	{},
	{.type = NLA_U32},
	{.type = NLA_U32},
	{.type = NLA_STRING},
	{.type = NLA_STRING},
	{.type = NLA_U32},
};

// Only attribute 1 is typed, yet the array has full length because tstats_pre_doit validates every
// command up to TASKSTATS_CMD_ATTR_MAX and would otherwise index past the end.
const struct nla_policy cgroupstats_cmd_get_policy[TASKSTATS_CMD_ATTR_MAX + 1] = {
	{},
	{.type = NLA_U32},
	{},
	{},
	{},
	{},
};

const struct nla_policy sysstats_cmd_get_policy[TASKSTATS_CMD_ATTR_MAX + 1] = {
	{},
	{.type = NLA_U32},
	{},
	{},
	{},
	{},
};

// Takes ownership of skb: each path sends it or frees it. With three listeners, two clones are
// made and the last listener gets the final clone, so nothing is left to free.
int send_cpu_listeners(struct sk_buff *skb, struct listener_list *listeners)
{
	struct genlmsghdr *genlhdr = (struct genlmsghdr *)nlmsg_data(nlmsg_hdr(skb));
	void *reply = genlmsg_data(genlhdr);
	genlmsg_end(skb, reply);

	int delcount = 0;
	struct sk_buff *skb_cur = skb;
	down_read(&listeners->sem);
	struct listener *s;
	list_for_each_entry(s, &listeners->list, list) {
		struct sk_buff *skb_next = nullptr;
		// The clone for the next listener is made before the send, because the send gives the
		// current buffer away. If cloning fails, this listener and those after it miss the record.
		if (!list_is_last(&s->list, &listeners->list)) {
			skb_next = skb_clone(skb_cur, GFP_KERNEL);
			if (!skb_next)
				break;
		}
		int rc = genlmsg_unicast(&init_net, skb_cur, s->pid);
		if (rc == -ECONNREFUSED) {
			s->valid = 0;
			delcount++;
		}
		skb_cur = skb_next;
	}
	up_read(&listeners->sem);
	// Still set if the list was empty or a clone failed; after a full pass it is null, since the
	// last listener had no clone made.
	if (skb_cur)
		nlmsg_free(skb_cur);
	if (!delcount)
		return 0;

	// The semaphore was released in between, so the list may have changed; this pass starts over
	// and goes by the valid marks, not by remembered entries.
	down_write(&listeners->sem);
	struct listener *tmp;
	list_for_each_entry_safe(s, tmp, &listeners->list, list) {
		if (!s->valid) {
			list_del(&s->list);
			kfree(s);
		}
	}
	up_write(&listeners->sem);
	return 0;
}

// Clearing the whole record first matters because callers pass one from their stack and copy all
// of it into a message: a field left unset would carry old stack bytes to user space.
void tstats_fill_task(struct user_namespace *user_ns, struct pid_namespace *pid_ns, struct task_struct *tsk,
		      struct taskstats *stats)
{
	memset(stats, 0, sizeof(*stats));
	stats->version = TASKSTATS_VERSION;
	stats->nvcsw = tsk->nvcsw;
	stats->nivcsw = tsk->nivcsw;
	bacct_add_tsk(user_ns, pid_ns, stats, tsk);
	xacct_add_tsk(stats, tsk);
}

int tstats_fill_pid(pid_t pid, struct taskstats *stats)
{
	rcu_read_lock();
	struct task_struct *tsk = find_task_by_vpid(pid);
	// The reference is taken inside the RCU section, where the task cannot be freed yet; it keeps
	// the task alive while the record is filled outside it.
	if (tsk)
		get_task_struct(tsk);
	rcu_read_unlock();
	if (!tsk)
		return -ESRCH;
	tstats_fill_task(current_user_ns(), task_active_pid_ns(current), tsk, stats);
	put_task_struct(tsk);
	return 0;
}

// One thread's share of the group record: its elapsed, user and system times and its
// context switches.
void tstats_add_thread(struct taskstats *stats, struct task_struct *t, u64 now)
{
	// Nanoseconds become microseconds, rounded down for each thread: a thread started at 5,000,000
	// and seen at 12,500,000 adds 7,500. Fields are added to and never set, so the caller must
	// supply a zeroed or earlier record.
	stats->ac_etime += (now - t->start_time) / 1000;
	stats->ac_utime += t->utime / 1000;
	stats->ac_stime += t->stime / 1000;
	stats->nvcsw += t->nvcsw;
	stats->nivcsw += t->nivcsw;
}

// Starts from what exited threads left in the shared record, or from zeros if there is none, and
// adds the threads still running. Siglock stays held across both steps, so no exiting thread can
// add its share between the copy and the walk.
int tstats_fill_tgid(pid_t tgid, struct taskstats *stats)
{
	rcu_read_lock();
	struct task_struct *first = find_task_by_vpid(tgid);
	unsigned long flags;
	if (!first || !__lock_task_sighand(first, &flags)) {
		rcu_read_unlock();
		return -ESRCH;
	}
	if (first->signal->stats)
		memcpy(stats, first->signal->stats, sizeof(*stats));
	else
		memset(stats, 0, sizeof(*stats));
	u64 now = ktime_get_ns();
	struct task_struct *t;
	for_each_thread(first, t) {
		// An exited thread is not added from its task struct, as its share belongs to the shared
		// record copied above.
		if (t->exit_state)
			continue;
		tstats_add_thread(stats, t, now);
	}
	spin_unlock_irqrestore(&first->sighand->siglock, flags);
	rcu_read_unlock();
	stats->version = TASKSTATS_VERSION;
	return 0;
}

// Despite its name, isadd holds an enum actions value in which REGISTER is 0, so it must be
// compared with REGISTER and not tested for truth. Registering twice for a CPU keeps a single
// entry; removing one that isn't there is no error.
int tstats_update_listeners(u32 pid, const struct cpumask *mask, int isadd)
{
	if (!cpumask_subset(mask, cpu_possible_mask))
		return -EINVAL;
	// Exit records carry process numbers of the initial namespace, so only callers in that
	// namespace may change the lists.
	if (task_active_pid_ns(current) != &init_pid_ns)
		return -EINVAL;
	int ret = 0;
	unsigned int cpu;
	if (isadd == REGISTER) {
		for_each_cpu(cpu, mask) {
			// Allocated before the semaphore is taken, so the list isn't held while the allocator
			// may sleep; the entry is simply freed if the port turns out to be listed.
			auto *s = static_cast<struct listener *>(kmalloc(sizeof(struct listener), GFP_KERNEL));
			if (!s) {
				ret = -ENOMEM;
				goto cleanup;
			}
			s->pid = pid;
			s->valid = 1;
			struct listener_list *listeners = &per_cpu(listener_array, cpu);
			down_write(&listeners->sem);
			struct listener *s2;
			list_for_each_entry(s2, &listeners->list, list) {
				if (s2->pid == pid && s2->valid)
					goto exists;
			}
			list_add(&s->list, &listeners->list);
			// The list owns the entry now; clearing s makes the shared kfree below do nothing.
			s = nullptr;
		exists:
			up_write(&listeners->sem);
			kfree(s);
		}
		return 0;
	}

// Serves both deregistration, with ret still 0, and a registration that ran out of memory. In the
// second case it covers the whole mask, and CPUs with no entry for the port are passed over.
cleanup:
	for_each_cpu(cpu, mask) {
		struct listener_list *listeners = &per_cpu(listener_array, cpu);
		down_write(&listeners->sem);
		struct listener *s, *tmp;
		list_for_each_entry_safe(s, tmp, &listeners->list, list) {
			if (s->pid == pid) {
				list_del(&s->list);
				kfree(s);
				break;
			}
		}
		up_write(&listeners->sem);
	}
	return ret;
}

int tstats_parse_cpumask(struct nlattr *na, struct cpumask *mask)
{
	// The 1 means no attribute, and the mask is then left unset. The callers test only for
	// negative results, so they depend on tstats_cmd_get having checked that the attribute is
	// there.
	if (!na)
		return 1;
	int len = nla_len(na);
	if (len > TASKSTATS_CPUMASK_MAXLEN)
		return -E2BIG;
	if (len < 1)
		return -EINVAL;
	auto *data = static_cast<char *>(kmalloc((size_t)len + 1, GFP_KERNEL));
	if (!data)
		return -ENOMEM;
	memcpy(data, nla_data(na), (size_t)len);
	// The payload need not end in a zero byte, so the copy gets one for the parser. A list like
	// "0-2,5" sets bits 0, 1, 2 and 5.
	data[len] = 0;
	cpumask_clear(mask);
	int ret = bitmap_parselist(data, cpumask_bits(mask), (int)nr_cpumask_bits);
	kfree(data);
	return ret;
}

// Where the record goes in the message: not necessarily 8-byte aligned, so records are
// built aside and copied in.
void *tstats_mk_reply(struct sk_buff *skb, int type, u32 pid)
{
	// The outer attribute names the kind of record and holds two inner ones, the ID and the
	// statistics. If either doesn't fit, the nest is cancelled and the caller frees the message.
	int aggr = type == TASKSTATS_TYPE_PID ? TASKSTATS_TYPE_AGGR_PID : TASKSTATS_TYPE_AGGR_TGID;
	struct nlattr *na = nla_nest_start_noflag(skb, aggr);
	if (!na)
		return nullptr;
	if (nla_put_u32(skb, type, pid) < 0) {
		nla_nest_cancel(skb, na);
		return nullptr;
	}
	struct nlattr *ret = nla_reserve_64bit(skb, TASKSTATS_TYPE_STATS, sizeof(struct taskstats), TASKSTATS_TYPE_NULL);
	if (!ret) {
		nla_nest_cancel(skb, na);
		return nullptr;
	}
	nla_nest_end(skb, na);
	return nla_data(ret);
}

size_t taskstats_packet_size(void)
{
	// Room for one nested record: the ID attribute (4 bytes of header and 4 of value), the
	// statistics with possible alignment padding, and the 4-byte header of the nest itself.
	return (size_t)(nla_total_size(sizeof(u32)) + nla_total_size_64bit(sizeof(struct taskstats)) + nla_total_size(0));
}

int cmd_attr_register_cpumask(struct genl_info *info)
{
	struct cpumask mask;
	int rc = tstats_parse_cpumask(info->attrs[TASKSTATS_CMD_ATTR_REGISTER_CPUMASK], &mask);
	if (rc < 0)
		return rc;
	return tstats_update_listeners(info->snd_portid, &mask, REGISTER);
}

int cmd_attr_deregister_cpumask(struct genl_info *info)
{
	struct cpumask mask;
	int rc = tstats_parse_cpumask(info->attrs[TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK], &mask);
	if (rc < 0)
		return rc;
	return tstats_update_listeners(info->snd_portid, &mask, DEREGISTER);
}

int cmd_attr_id(struct genl_info *info, int type)
{
	int attr = type == TASKSTATS_TYPE_PID ? TASKSTATS_CMD_ATTR_PID : TASKSTATS_CMD_ATTR_TGID;
	struct sk_buff *rep_skb;
	int rc = tstats_new_message(TASKSTATS_CMD_NEW, &rep_skb, taskstats_packet_size(), info);
	if (rc < 0)
		return rc;
	// The result if the reply has no room for the record; filling the record overwrites it.
	rc = -EINVAL;
	u32 id = nla_get_u32(info->attrs[attr]);
	void *slot = tstats_mk_reply(rep_skb, type, id);
	if (!slot)
		goto err;
	{
		struct taskstats stats;
		rc = type == TASKSTATS_TYPE_PID ? tstats_fill_pid((pid_t)id, &stats) : tstats_fill_tgid((pid_t)id, &stats);
		if (rc < 0)
			goto err;
		memcpy(slot, &stats, sizeof(stats));
	}
	return tstats_send_reply(rep_skb, info);
err:
	nlmsg_free(rep_skb);
	return rc;
}

// The first attribute present in this order decides, and others in the same request are ignored:
// one with both a CPU list to register and a PID only registers.
int tstats_cmd_get(struct sk_buff *skb, struct genl_info *info)
{
	if (info->attrs[TASKSTATS_CMD_ATTR_REGISTER_CPUMASK])
		return cmd_attr_register_cpumask(info);
	if (info->attrs[TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK])
		return cmd_attr_deregister_cpumask(info);
	if (info->attrs[TASKSTATS_CMD_ATTR_PID])
		return cmd_attr_id(info, TASKSTATS_TYPE_PID);
	if (info->attrs[TASKSTATS_CMD_ATTR_TGID])
		return cmd_attr_id(info, TASKSTATS_TYPE_TGID);
	return -EINVAL;
}

int cgstats_cmd_get(struct sk_buff *skb, struct genl_info *info)
{
	struct nlattr *na = info->attrs[CGROUPSTATS_CMD_ATTR_FD];
	if (!na)
		return -EINVAL;
	u32 fd = nla_get_u32(na);
	struct fd f = fdget(fd);
	// A descriptor that is not open is an error the requester hears about: answering
	// nothing would leave it waiting for a reply that never comes.
	if (!f.file)
		return -EBADF;
	struct sk_buff *rep_skb;
	int rc = tstats_new_message(CGROUPSTATS_CMD_NEW, &rep_skb, (size_t)nla_total_size(sizeof(struct cgroupstats)),
				    info);
	if (rc < 0)
		goto err;
	na = nla_reserve(rep_skb, CGROUPSTATS_TYPE_CGROUP_STATS, sizeof(struct cgroupstats));
	if (!na) {
		nlmsg_free(rep_skb);
		rc = -EMSGSIZE;
		goto err;
	}
	{
		// Zeroed up front because it is copied into the message before the result of the build is
		// tested; on failure that message is freed unsent.
		struct cgroupstats stats = {};
		rc = cgroupstats_build(&stats, f.file->f_path.dentry);
		memcpy(nla_data(na), &stats, sizeof(stats));
	}
	if (rc < 0) {
		nlmsg_free(rep_skb);
		goto err;
	}
	rc = tstats_send_reply(rep_skb, info);
err:
	fdput(f);
	return rc;
}

// Returns the group's shared record, creating it on first need. It is null for a lone thread whose
// group never had one, and when the allocation fails, and taskstats_exit then treats the task as
// having no group.
struct taskstats *taskstats_tgid_alloc(struct task_struct *tsk)
{
	struct signal_struct *sig = tsk->signal;
	struct taskstats *stats = smp_load_acquire(&sig->stats);
	if (stats || thread_group_empty(tsk))
		return stats;
	// Allocated before siglock is taken, since GFP_KERNEL may sleep. Two threads exiting together
	// may both get here; the check under the lock lets one install its record, and the other frees
	// its own.
	struct taskstats *stats_new = static_cast<struct taskstats *>(kmem_cache_zalloc(taskstats_cache, GFP_KERNEL));
	spin_lock_irq(&tsk->sighand->siglock);
	stats = sig->stats;
	if (!stats) {
		// The pointer is published after the zeroed record it points to.
		smp_store_release(&sig->stats, stats_new);
		stats = stats_new;
		stats_new = nullptr;
	}
	spin_unlock_irq(&tsk->sighand->siglock);
	if (stats_new)
		kmem_cache_free(taskstats_cache, stats_new);
	return stats;
}

// The exiting thread adds its share to the group record, so the group's totals keep every
// thread that has gone.
void tstats_fill_tgid_exit(struct task_struct *tsk)
{
	unsigned long flags;
	spin_lock_irqsave(&tsk->sighand->siglock, flags);
	struct taskstats *stats = tsk->signal->stats;
	if (stats) {
		stats->version = TASKSTATS_VERSION;
		tstats_add_thread(stats, tsk, ktime_get_ns());
	}
	spin_unlock_irqrestore(&tsk->sighand->siglock, flags);
}

// The family has no policy of its own, so attributes are checked here, with the table that suits
// the command.
int tstats_pre_doit(const struct genl_ops *ops, struct sk_buff *skb, struct genl_info *info)
{
	const struct nla_policy *policy;
	switch (ops->cmd) {
	case TASKSTATS_CMD_GET:
	case TASKSTATS2_CMD_GET:
		policy = taskstats_cmd_get_policy;
		break;
	case CGROUPSTATS_CMD_GET:
		policy = cgroupstats_cmd_get_policy;
		break;
	case SYSSTATS_CMD_GET:
		policy = sysstats_cmd_get_policy;
		break;
	default:
		return -EINVAL;
	}
	// A message shorter than its two headers would make the attribute length computed below
	// meaningless.
	if (info->nlhdr->nlmsg_len < (u32)(NLMSG_HDRLEN + GENL_HDRLEN))
		return -EINVAL;
	// An empty CPU list is refused as a list, before the string check would call it a
	// range error.
	if (ops->cmd == TASKSTATS_CMD_GET) {
		for (int type = TASKSTATS_CMD_ATTR_REGISTER_CPUMASK; type <= TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK; type++) {
			struct nlattr *na = info->attrs[type];
			if (na && nla_len(na) < 1)
				return -EINVAL;
		}
	}
	return __nla_validate(nlmsg_attrdata(info->nlhdr, GENL_HDRLEN), nlmsg_attrlen(info->nlhdr, GENL_HDRLEN),
			      TASKSTATS_CMD_ATTR_MAX, policy, NL_VALIDATE_LIBERAL, info->extack);
}

// Each: do, start, dump, done, command, internal flags, flags, validation skipped.
constexpr u8 TSTATS_NO_VALIDATE = GENL_DONT_VALIDATE_STRICT | GENL_DONT_VALIDATE_DUMP;
// Only the first command asks for admin rights, and only the second can be dumped. A command added
// here for requests also needs a case in tstats_pre_doit, or it is refused with -EINVAL.
const struct genl_ops taskstats_ops[] = {
	{tstats_cmd_get, nullptr, nullptr, nullptr, TASKSTATS_CMD_GET, 0, GENL_ADMIN_PERM | GENL_CMD_CAP_HASPOL,
	 TSTATS_NO_VALIDATE},
	{tstats2_cmd_get, nullptr, tstats2_dump_processes, nullptr, TASKSTATS2_CMD_GET, 0, 0, TSTATS_NO_VALIDATE},
	{cgstats_cmd_get, nullptr, nullptr, nullptr, CGROUPSTATS_CMD_GET, 0, GENL_CMD_CAP_HASPOL, TSTATS_NO_VALIDATE},
	{sysstats_cmd_get, nullptr, nullptr, nullptr, SYSSTATS_CMD_GET, 0, 0, TSTATS_NO_VALIDATE},
};

} // namespace

struct genl_family taskstats_family = {
	.id = 0,
	.hdrsize = 0,
	.name = TASKSTATS_GENL_NAME,
	.version = TASKSTATS_GENL_VERSION,
	.maxattr = TASKSTATS_CMD_ATTR_MAX,
	.netnsok = false,
	.parallel_ops = false,
	.policy = nullptr,
	.pre_doit = tstats_pre_doit,
	.post_doit = nullptr,
	.attrbuf = nullptr,
	.ops = taskstats_ops,
	.mcgrps = nullptr,
	.n_ops = sizeof(taskstats_ops) / sizeof(taskstats_ops[0]),
	.n_mcgrps = 0,
	.mcgrp_offset = 0,
	.module = nullptr,
};

// On success the caller owns the message and must send or free it; on failure *skbp is left
// untouched.
int tstats_new_message(u8 cmd, struct sk_buff **skbp, size_t size, struct genl_info *info)
{
	struct sk_buff *skb = genlmsg_new(size, GFP_KERNEL);
	if (!skb)
		return -ENOMEM;
	void *reply;
	if (!info) {
		// Keeps the task on one CPU between finding the counter and raising it; each CPU numbers
		// its exit messages by itself.
		preempt_disable();
		u32 seq = (*this_cpu_ptr(&tstats_exit_seq))++;
		preempt_enable();
		reply = genlmsg_put(skb, 0, seq, &taskstats_family, 0, cmd);
	} else {
		reply = genlmsg_put(skb, info->snd_portid, info->snd_seq, &taskstats_family, 0, cmd);
	}
	if (!reply) {
		nlmsg_free(skb);
		return -EINVAL;
	}
	*skbp = skb;
	return 0;
}

int tstats_send_reply(struct sk_buff *skb, struct genl_info *info)
{
	struct genlmsghdr *genlhdr = (struct genlmsghdr *)nlmsg_data(nlmsg_hdr(skb));
	// Sets the message's final length, so all attributes must be in place before this.
	genlmsg_end(skb, genlmsg_data(genlhdr));
	return genlmsg_reply(skb, info);
}

void taskstats_exit(struct task_struct *tsk, int group_dead)
{
	// Pairs with the release store in taskstats_init. Tasks that exit earlier send nothing and
	// leave no share in a group record.
	if (!__atomic_load_n(&tstats_family_ready, __ATOMIC_ACQUIRE))
		return;
	size_t size = taskstats_packet_size();
	// Done before looking for listeners, because a later request for the group needs the shares of
	// exited threads even if nobody listens now.
	bool is_thread_group = taskstats_tgid_alloc(tsk) != nullptr;
	if (is_thread_group) {
		// Room for a second nested record, which is filled in only when the last thread goes.
		size = 2 * size;
		tstats_fill_tgid_exit(tsk);
	}
	struct listener_list *listeners = raw_cpu_ptr(&listener_array);
	// A cheap look without the semaphore, to spare building a message. If the list empties
	// afterwards, send_cpu_listeners frees the message.
	if (list_empty(&listeners->list))
		return;
	struct sk_buff *rep_skb;
	if (tstats_new_message(TASKSTATS_CMD_NEW, &rep_skb, size, nullptr) < 0)
		return;
	{
		void *slot = tstats_mk_reply(rep_skb, TASKSTATS_TYPE_PID,
					     (u32)__task_pid_nr_ns(tsk, PIDTYPE_PID, &init_pid_ns));
		if (!slot)
			goto err;
		struct taskstats stats;
		tstats_fill_task(&init_user_ns, &init_pid_ns, tsk, &stats);
		memcpy(slot, &stats, sizeof(stats));
	}
	if (is_thread_group && group_dead) {
		void *slot = tstats_mk_reply(rep_skb, TASKSTATS_TYPE_TGID,
					     (u32)__task_pid_nr_ns(tsk, PIDTYPE_TGID, &init_pid_ns));
		if (!slot)
			goto err;
		// The group is dead and this thread's share was added above, so the stored record already
		// holds the totals and no thread walk is needed.
		memcpy(slot, tsk->signal->stats, sizeof(struct taskstats));
	}
	send_cpu_listeners(rep_skb, listeners);
	return;
err:
	nlmsg_free(rep_skb);
}

int tstats_listener_count(unsigned int cpu)
{
	struct listener_list *listeners = &per_cpu(listener_array, cpu);
	int n = 0;
	down_read(&listeners->sem);
	struct list_head *pos;
	list_for_each(pos, &listeners->list)
		n++;
	up_read(&listeners->sem);
	return n;
}

// The pointer isn't cleared, so this belongs at the end of the signal struct's life, when no
// thread can reach the record.
void taskstats_tgid_free(struct signal_struct *sig)
{
	if (sig->stats)
		kmem_cache_free(taskstats_cache, sig->stats);
}

void taskstats_init_early(void)
{
	// SLAB_PANIC stops the boot if the cache can't be made, so its users needn't check for it.
	taskstats_cache = kmem_cache_create("taskstats", sizeof(struct taskstats), 0, SLAB_PANIC, nullptr);
	unsigned int i;
	// Covers possible CPUs and not just those online, since a listener may register for any
	// possible CPU.
	for_each_possible_cpu(i) {
		INIT_LIST_HEAD(&(per_cpu(listener_array, i).list));
		init_rwsem(&(per_cpu(listener_array, i).sem));
	}
}

int taskstats_init(void)
{
	int rc = genl_register_family(&taskstats_family);
	if (rc)
		return rc;
	// Set only once registration has succeeded, so exiting tasks never build messages for an
	// unregistered family.
	__atomic_store_n(&tstats_family_ready, true, __ATOMIC_RELEASE);
	pr_info("registered taskstats version %d\n", TASKSTATS_GENL_VERSION);
	return 0;
}
late_initcall(taskstats_init);
