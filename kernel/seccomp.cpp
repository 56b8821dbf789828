// System-call filtering: strict mode, filter chains of checked classic programs run as
// compiled code at every call of a filtered thread, the actions they answer with, the
// supervisor's notification file, and the logging switch.
// The user frame sits at the top of the task stack in both builds.
#include "../arch/arm64/include/asm/boot.h"
#include <asm/ptrace.h>
#include <asm/syscall.h>
#include <asm/thread_info.h>
#include <ombri/anon_inodes.h>
#include <ombri/audit.h>
#include <ombri/bpf.h>
#include <ombri/capability.h>
#include <ombri/completion.h>
#include <ombri/coredump.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/file.h>
#include <ombri/filter.h>
#include <ombri/fs.h>
#include <ombri/init.h>
#include <ombri/list.h>
#include <ombri/mutex.h>
#include <ombri/pid.h>
#include <ombri/printk.h>
#include <ombri/sprintf.h>
#include <ombri/compat.h>
#include <ombri/cred.h>
#include <ombri/poll.h>
#include <ombri/ptrace.h>
#include <ombri/random.h>
#include <ombri/refcount.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/seccomp.h>
#include <ombri/semaphore.h>
#include <ombri/signal.h>
#include <ombri/signal_struct.h>
#include <ombri/slab.h>
#include <ombri/socket_calls.h>
#include <ombri/string.h>
#include <ombri/syscalls.h>
#include <ombri/sysctl.h>
#include <ombri/task.h>
#include <ombri/uaccess.h>
#include <ombri/wait.h>
#include <uapi/ombri/audit.h>
#include <uapi/ombri/eventpoll.h>
#include <uapi/ombri/fcntl.h>
#include <uapi/ombri/filter.h>
#include <uapi/ombri/ptrace.h>
#include <uapi/ombri/signal.h>

// Decides at system-call entry whether a call runs, is answered without running, or ends the task.
// __secure_computing picks the path by current->seccomp.mode; in filter mode seccomp_run_filters
// walks the chain from newest to oldest and __seccomp_filter carries out the strictest answer,
// returning 0 to run the call and -1 to skip it. Chains are linked through prev and shared between
// tasks by reference count. A call sent to a supervisor waits as a seccomp_knotif on its own
// stack, going from INIT to SENT when received and to REPLIED when answered, under the filter's
// notify_lock.
enum notify_state { SECCOMP_NOTIFY_INIT, SECCOMP_NOTIFY_SENT, SECCOMP_NOTIFY_REPLIED };

// One waiting call, on the stack of its thread.
struct seccomp_knotif {
	struct task_struct *task;
	u64 id;
	const struct seccomp_data *data;
	enum notify_state state;
	int error;
	long val;
	struct completion ready;
	struct list_head list;
};

struct notification {
	// Counts the requests waiting to be received: each new call raises it and each receive takes
	// one down. An interrupted call leaves its count behind, so a receive may find nothing.
	struct semaphore request;
	u64 next_id;
	struct list_head notifications;
	wait_queue_head_t wqh;
};

// One link of a chain; prev and prog stay fixed once it is attached, so that tasks can walk it
// without a lock. usage counts the tasks whose newest filter this is, the newer filters whose prev
// points here, and an open listener file.
struct seccomp_filter {
	refcount_t usage;
	bool log;
	struct seccomp_filter *prev;
	struct bpf_prog *prog;
	// Null unless a listener is attached. Guarded by notify_lock and cleared when the listener
	// file goes, after which waiting and later calls get -ENOSYS.
	struct notification *notif;
	struct mutex notify_lock;
};

namespace {

constexpr u32 kActionBits = SECCOMP_ACTION_BITS;

// The logging switch's bits, one per action.
enum : u32 {
	LOG_KILL_PROCESS = 1u << 0,
	LOG_KILL_THREAD = 1u << 1,
	LOG_TRAP = 1u << 2,
	LOG_ERRNO = 1u << 3,
	LOG_TRACE = 1u << 4,
	LOG_LOG = 1u << 5,
	LOG_ALLOW = 1u << 6,
	LOG_USER_NOTIF = 1u << 7,
};

u32 seccomp_actions_logged = LOG_KILL_PROCESS | LOG_KILL_THREAD | LOG_TRAP | LOG_ERRNO | LOG_USER_NOTIF |
			     LOG_TRACE | LOG_LOG;

// Text order of the names, which is not the bits' order.
constexpr struct {
	u32 bit;
	u32 action;
	const char *name;
} kActionNames[] = {
	{LOG_KILL_PROCESS, SECCOMP_RET_KILL_PROCESS, "kill_process"},
	{LOG_KILL_THREAD, SECCOMP_RET_KILL_THREAD, "kill_thread"},
	{LOG_TRAP, SECCOMP_RET_TRAP, "trap"},
	{LOG_ERRNO, SECCOMP_RET_ERRNO, "errno"},
	{LOG_USER_NOTIF, SECCOMP_RET_USER_NOTIF, "user_notif"},
	{LOG_TRACE, SECCOMP_RET_TRACE, "trace"},
	{LOG_LOG, SECCOMP_RET_LOG, "log"},
	{LOG_ALLOW, SECCOMP_RET_ALLOW, "allow"},
};

bool action_known(u32 action)
{
	for (const auto &a : kActionNames)
		if (a.action == action)
			return true;
	return false;
}

struct pt_regs *regs_now() { return current_pt_regs(); }

void populate_seccomp_data(struct seccomp_data *sd)
{
	struct pt_regs *regs = regs_now();
	bool compat = is_compat_task();
	sd->nr = regs->syscallno;
	sd->arch = compat ? AUDIT_ARCH_ARM : AUDIT_ARCH_AARCH64;
	sd->instruction_pointer = regs->pc;
	// The first argument register holds the result once the call returns: its entry value
	// is the one kept aside.
	sd->args[0] = regs->orig_x0;
	for (int i = 1; i < 6; i++)
		sd->args[i] = regs->regs[i];
	// A 32-bit task's arguments are cut to their low halves, so that a filter never sees stray
	// upper bits: 0xffffffff00000005 is judged as 5.
	if (compat)
		for (auto &a : sd->args)
			a = (u32)a;
}

void set_return_value(long val)
{
	struct pt_regs *regs = regs_now();
	// For a 32-bit task the upper half is cleared: -38 becomes 0xffffffda there and
	// 0xffffffffffffffda for a 64-bit one.
	regs->regs[0] = is_compat_task() ? (u64)(u32)val : (u64)val;
}

// The registers as the call found them, for a signal handler or a core dump.
void syscall_rollback()
{
	struct pt_regs *regs = regs_now();
	regs->regs[0] = regs->orig_x0;
}

// Trap, errno, trace and user_notif are logged only if the filter asked for it and the action's
// bit is set. Log and the kills need only the bit, and allow is never logged. So an errno answer
// from a filter without SECCOMP_FILTER_FLAG_LOG stays silent even while LOG_ERRNO is set.
void seccomp_log(long syscall, long signr, u32 action, bool requested)
{
	bool log;
	switch (action) {
	case SECCOMP_RET_ALLOW:
		return;
	case SECCOMP_RET_TRAP:
		log = requested && (seccomp_actions_logged & LOG_TRAP);
		break;
	case SECCOMP_RET_ERRNO:
		log = requested && (seccomp_actions_logged & LOG_ERRNO);
		break;
	case SECCOMP_RET_TRACE:
		log = requested && (seccomp_actions_logged & LOG_TRACE);
		break;
	case SECCOMP_RET_USER_NOTIF:
		log = requested && (seccomp_actions_logged & LOG_USER_NOTIF);
		break;
	case SECCOMP_RET_LOG:
		log = seccomp_actions_logged & LOG_LOG;
		break;
	case SECCOMP_RET_KILL_THREAD:
		log = seccomp_actions_logged & LOG_KILL_THREAD;
		break;
	default:
		log = seccomp_actions_logged & LOG_KILL_PROCESS;
		break;
	}
	if (log)
		audit_seccomp(syscall, signr, action);
}

void seccomp_assign_mode(struct task_struct *task, int mode, unsigned long flags)
{
	task->seccomp.mode = mode;
	// The chain must be seen before the flag that makes the task read it.
	__atomic_thread_fence(__ATOMIC_RELEASE);
	// The speculative-store-bypass mitigation has nothing to do on this platform.
	(void)flags;
	set_ti_thread_flag(&task->thread_info, TIF_SECCOMP);
}

bool seccomp_may_assign_mode(int mode)
{
	int now = current->seccomp.mode;
	return now == SECCOMP_MODE_DISABLED || now == mode;
}

// ---- Filters and chains. ----

void seccomp_filter_free(struct seccomp_filter *f)
{
	if (!f)
		return;
	bpf_prog_destroy(f->prog);
	kfree(f);
}

// Drops one reference and follows prev only as filters die. With a chain of C, B, A and another
// task holding B, dropping C frees C, lowers B from 2 to 1 and stops, leaving A untouched.
void release_filter_chain(struct seccomp_filter *orig)
{
	// Each filter holds its older one: the walk goes on while a drop was the last.
	while (orig && refcount_dec_and_test(&orig->usage)) {
		struct seccomp_filter *f = orig;
		orig = orig->prev;
		seccomp_filter_free(f);
	}
}

long copy_fprog(const char __user *user_filter, struct sock_fprog *fprog)
{
	if (is_compat_task()) {
		struct compat_sock_fprog f32;
		if (copy_from_user(&f32, user_filter, sizeof(f32)))
			return -EFAULT;
		fprog->len = f32.len;
		fprog->filter = (struct sock_filter *)compat_ptr(f32.filter);
		return 0;
	}
	return copy_from_user(fprog, user_filter, sizeof(*fprog)) ? -EFAULT : 0;
}

// Returns a filter with one reference, owned by the caller until it is attached, or an ERR_PTR,
// never null. The program length must be 1 to BPF_MAXINSNS, and seccomp_check_filter is handed on
// as the checker that vets and rewrites the instructions.
struct seccomp_filter *seccomp_prepare_user_filter(const char __user *user_filter)
{
	struct sock_fprog fprog;
	long err = copy_fprog(user_filter, &fprog);
	if (err)
		return (struct seccomp_filter *)ERR_PTR(err);
	if (fprog.len == 0 || fprog.len > BPF_MAXINSNS)
		return (struct seccomp_filter *)ERR_PTR(-EINVAL);
	// Without no-new-privileges a filter could make a privileged program misbehave.
	if (!task_no_new_privs(current) && !ns_capable_noaudit(current_user_ns(), CAP_SYS_ADMIN))
		return (struct seccomp_filter *)ERR_PTR(-EACCES);
	auto *sfilter = (struct seccomp_filter *)kzalloc(sizeof(struct seccomp_filter), GFP_KERNEL | __GFP_NOWARN);
	if (!sfilter)
		return (struct seccomp_filter *)ERR_PTR(-ENOMEM);
	mutex_init(&sfilter->notify_lock);
	int ret = bpf_prog_create_from_user(&sfilter->prog, &fprog, seccomp_check_filter, false);
	if (ret < 0) {
		kfree(sfilter);
		return (struct seccomp_filter *)ERR_PTR(ret);
	}
	refcount_set(&sfilter->usage, 1);
	return sfilter;
}

// A null parent is an ancestor of everything and a filter is its own ancestor, so a filter-mode
// thread that has exactly the caller's chain can be synchronised.
bool is_ancestor(struct seccomp_filter *parent, struct seccomp_filter *child)
{
	if (!parent)
		return true;
	for (; child; child = child->prev)
		if (child == parent)
			return true;
	return false;
}

// Under the caller's siglock: 0, or the pid of the first thread that cannot take the chain.
pid_t seccomp_can_sync_threads()
{
	struct task_struct *caller = current;
	struct task_struct *thread;
	for_each_thread(caller, thread) {
		if (thread == caller)
			continue;
		if (thread->seccomp.mode == SECCOMP_MODE_DISABLED ||
		    (thread->seccomp.mode == SECCOMP_MODE_FILTER &&
		     is_ancestor(thread->seccomp.filter, caller->seccomp.filter)))
			continue;
		pid_t pid = task_pid_vnr(thread);
		// A thread with no number in the caller's namespace gives -ESRCH, because 0 would read as
		// success.
		return pid ? pid : -ESRCH;
	}
	return 0;
}

void seccomp_sync_threads(unsigned long flags)
{
	struct task_struct *caller = current;
	struct task_struct *thread;
	for_each_thread(caller, thread) {
		if (thread == caller)
			continue;
		refcount_inc(&caller->seccomp.filter->usage);
		struct seccomp_filter *old = thread->seccomp.filter;
		__atomic_store_n(&thread->seccomp.filter, caller->seccomp.filter, __ATOMIC_RELEASE);
		// The old chain is an ancestor of the new one, which still holds it, so this drop frees
		// nothing while the spinlock is held.
		release_filter_chain(old);
		if (task_no_new_privs(caller))
			task_set_no_new_privs(thread);
		if (thread->seccomp.mode == SECCOMP_MODE_DISABLED)
			seccomp_assign_mode(thread, SECCOMP_MODE_FILTER, flags);
	}
}

// Called under the siglock. Returns 0, a negative error, or the positive pid of a thread that
// blocks SECCOMP_FILTER_FLAG_TSYNC. No task's chain has changed unless it returns 0.
long seccomp_attach_filter(unsigned int flags, struct seccomp_filter *filter)
{
	// The whole chain runs on each call, so its length is bounded: a 10-instruction filter over
	// ones of 20 and 30 costs 60 plus twice SECCOMP_PATH_INSN_OVERHEAD.
	unsigned long total_insns = filter->prog->len;
	for (struct seccomp_filter *walker = current->seccomp.filter; walker; walker = walker->prev)
		total_insns += walker->prog->len + SECCOMP_PATH_INSN_OVERHEAD;
	if (total_insns > MAX_INSNS_PER_PATH)
		return -ENOMEM;
	if (flags & SECCOMP_FILTER_FLAG_TSYNC) {
		pid_t ret = seccomp_can_sync_threads();
		if (ret)
			return ret;
	}
	if (flags & SECCOMP_FILTER_FLAG_LOG)
		filter->log = true;
	// The task's reference to its former newest filter passes to prev, and the new filter's first
	// reference becomes the task's, so no count changes.
	filter->prev = current->seccomp.filter;
	__atomic_store_n(&current->seccomp.filter, filter, __ATOMIC_RELEASE);
	if (flags & SECCOMP_FILTER_FLAG_TSYNC)
		seccomp_sync_threads(flags);
	return 0;
}

// ---- Strict mode. ----

void seccomp_kill_now(int sig)
{
	current->seccomp.mode = SECCOMP_MODE_DEAD;
	seccomp_log(regs_now()->syscallno, sig, SECCOMP_RET_KILL_THREAD, true);
	do_exit(sig);
}

// Returns for the four numbers in the task's own table and does not return otherwise. The loop's
// bound of 4 has to match both arrays.
void __secure_computing_strict(int this_syscall)
{
	static const int allowed64[] = {63, 64, 93, 139};
	static const int allowed32[] = {3, 4, 1, 173};
	const int *allowed = is_compat_task() ? allowed32 : allowed64;
	for (int i = 0; i < 4; i++)
		if (this_syscall == allowed[i])
			return;
	seccomp_kill_now(SIGKILL);
}

// ---- User notification. ----

struct seccomp_knotif *find_notification(struct seccomp_filter *filter, u64 id)
{
	struct seccomp_knotif *cur;
	list_for_each_entry(cur, &filter->notif->notifications, list)
		if (cur->id == id)
			return cur;
	return nullptr;
}

// Puts the call before the supervisor and sleeps until it is answered, interrupted or the listener
// goes away. The outcome is written to the return register, and the call itself is skipped in each
// of these cases.
long seccomp_do_user_notification(int this_syscall, struct seccomp_filter *match, const struct seccomp_data *sd)
{
	struct seccomp_knotif n = {};
	long ret = 0;
	int err;
	mutex_lock(&match->notify_lock);
	err = -ENOSYS;
	if (!match->notif)
		goto out;
	n.task = current;
	n.state = SECCOMP_NOTIFY_INIT;
	n.data = sd;
	n.id = match->notif->next_id++;
	init_completion(&n.ready);
	list_add(&n.list, &match->notif->notifications);
	up(&match->notif->request);
	wake_up_poll(&match->notif->wqh, EPOLLIN | EPOLLRDNORM);
	mutex_unlock(&match->notify_lock);

	err = wait_for_completion_interruptible(&n.ready);
	// Retaken before n goes out of scope: as long as n is listed, a supervisor holding the lock
	// may write to it.
	mutex_lock(&match->notify_lock);
	// An interrupted wait keeps its own error as the result, even if an answer arrived in the
	// meantime.
	if (err == 0) {
		ret = n.val;
		err = n.error;
	}
	// A released listener already took the request off its list.
	if (match->notif)
		list_del(&n.list);
out:
	mutex_unlock(&match->notify_lock);
	(void)this_syscall;
	set_return_value(err ? (long)err : ret);
	return -1;
}

// ---- The entry check. ----

[[noreturn]] void seccomp_kill(int this_syscall, u32 action, u32 data, const struct seccomp_data *sd)
{
	current->seccomp.mode = SECCOMP_MODE_DEAD;
	seccomp_log(this_syscall, SIGSYS, action, true);
	bool process = action != SECCOMP_RET_KILL_THREAD;
	if (process || current->signal->nr_threads == 1) {
		kernel_siginfo_t info;
		clear_siginfo(&info);
		info.si_signo = SIGSYS;
		info.si_code = SYS_SECCOMP;
		info.si_call_addr = (void __user *)(unsigned long)sd->instruction_pointer;
		info.si_errno = (int)data;
		info.si_arch = sd->arch;
		info.si_syscall = this_syscall;
		syscall_rollback();
		do_coredump(&info);
	}
	if (process)
		do_group_exit(SIGSYS);
	do_exit(SIGSYS);
}

void seccomp_send_sigsys(int syscall, int reason, const struct seccomp_data *sd)
{
	kernel_siginfo_t info;
	clear_siginfo(&info);
	info.si_signo = SIGSYS;
	info.si_code = SYS_SECCOMP;
	info.si_call_addr = (void __user *)(unsigned long)sd->instruction_pointer;
	info.si_errno = reason;
	info.si_arch = sd->arch;
	info.si_syscall = syscall;
	force_sig_info(&info);
}

// Returns 0 to let the call run and -1 to skip it, with the return register already set where the
// action has a result of its own. A null sd means the record is built from the current registers.
int __seccomp_filter(int this_syscall, const struct seccomp_data *sd, bool recheck_after_trace)
{
	struct seccomp_data sd_local;
	if (!sd) {
		populate_seccomp_data(&sd_local);
		sd = &sd_local;
	}
	struct seccomp_filter *match = nullptr;
	u32 filter_ret = seccomp_run_filters(sd, &match);
	u32 data = filter_ret & SECCOMP_DATA_BITS;
	u32 action = filter_ret & kActionBits;

	switch (action) {
	case SECCOMP_RET_ERRNO:
		// Caps the value at the largest errno: data of 5000 becomes 4095 and the caller sees
		// -4095, still inside the error range.
		if (data > MAX_ERRNO)
			data = MAX_ERRNO;
		set_return_value(-(long)data);
		goto skip;
	case SECCOMP_RET_TRAP:
		syscall_rollback();
		seccomp_send_sigsys(this_syscall, (int)data, sd);
		// Logged with the signal it sends.
		seccomp_log(this_syscall, SIGSYS, action, match ? match->log : false);
		return -1;
	case SECCOMP_RET_TRACE:
		// On the second pass a trace answer lets the call run, or the tracer would be asked about
		// the same call without end.
		if (recheck_after_trace)
			return 0;
		if (!ptrace_event_enabled(current, PTRACE_EVENT_SECCOMP)) {
			set_return_value(-ENOSYS);
			goto skip;
		}
		ptrace_event(PTRACE_EVENT_SECCOMP, data);
		if (fatal_signal_pending(current))
			goto skip;
		this_syscall = regs_now()->syscallno;
		// A negative number is the tracer's way to cancel the call; the return register stays as
		// the tracer left it.
		if (this_syscall < 0)
			goto skip;
		// The tracer may have changed the call: the filters judge the new one, finally.
		if (__seccomp_filter(this_syscall, nullptr, true))
			return -1;
		return 0;
	case SECCOMP_RET_USER_NOTIF:
		seccomp_do_user_notification(this_syscall, match, sd);
		goto skip;
	case SECCOMP_RET_LOG:
		seccomp_log(this_syscall, 0, action, true);
		return 0;
	case SECCOMP_RET_ALLOW:
		return 0;
	default:
		seccomp_kill(this_syscall, action, data, sd);
	}
skip:
	seccomp_log(this_syscall, 0, action, match ? match->log : false);
	// The entry path skips the call; its number stays in the frame, so that a signal's
	// restart of an interrupted notification sees a call to restart.
	return -1;
}

// ---- Installing. ----

long seccomp_set_mode_strict()
{
	long ret = -EINVAL;
	spin_lock_irq(&current->sighand->siglock);
	if (seccomp_may_assign_mode(SECCOMP_MODE_STRICT)) {
		seccomp_assign_mode(current, SECCOMP_MODE_STRICT, 0);
		ret = 0;
	}
	spin_unlock_irq(&current->sighand->siglock);
	return ret;
}

struct file *init_listener(struct seccomp_filter *filter);

// Everything that may sleep is done first: the copy, the descriptor, the listener file and the
// mutex. Attaching then happens under the siglock. prepared stays non-null on each path where the
// filter was not attached, which is what tells the end of the function to free it.
long seccomp_set_mode_filter(unsigned int flags, const char __user *filter)
{
	if (flags & ~(unsigned int)SECCOMP_FILTER_FLAG_MASK)
		return -EINVAL;
	// The thread that would learn a new listener's descriptor is only the caller.
	if ((flags & SECCOMP_FILTER_FLAG_TSYNC) && (flags & SECCOMP_FILTER_FLAG_NEW_LISTENER))
		return -EINVAL;
	struct seccomp_filter *prepared = seccomp_prepare_user_filter(filter);
	if (IS_ERR(prepared))
		return PTR_ERR(prepared);
	long ret;
	int listener = -1;
	struct file *listener_f = nullptr;
	if (flags & SECCOMP_FILTER_FLAG_NEW_LISTENER) {
		listener = get_unused_fd_flags(O_CLOEXEC);
		if (listener < 0) {
			ret = listener;
			goto out_free;
		}
		listener_f = init_listener(prepared);
		if (IS_ERR(listener_f)) {
			put_unused_fd((unsigned int)listener);
			ret = PTR_ERR(listener_f);
			goto out_free;
		}
	}
	// Held across the attach so that no exec changes credentials while the threads are
	// synchronised. It may sleep and therefore comes before the spinlock.
	if ((flags & SECCOMP_FILTER_FLAG_TSYNC) && mutex_lock_killable(&current->signal->cred_guard_mutex)) {
		ret = -EINVAL;
		goto out_put_fd;
	}
	spin_lock_irq(&current->sighand->siglock);
	ret = -EINVAL;
	if (seccomp_may_assign_mode(SECCOMP_MODE_FILTER)) {
		ret = seccomp_attach_filter(flags, prepared);
		if (!ret) {
			prepared = nullptr;
			seccomp_assign_mode(current, SECCOMP_MODE_FILTER, flags);
		}
	}
	spin_unlock_irq(&current->sighand->siglock);
	if (flags & SECCOMP_FILTER_FLAG_TSYNC)
		mutex_unlock(&current->signal->cred_guard_mutex);
out_put_fd:
	if (flags & SECCOMP_FILTER_FLAG_NEW_LISTENER) {
		if (ret) {
			// The file never held the unattached filter's chain: let go of it alone.
			listener_f->private_data = nullptr;
			fput(listener_f);
			put_unused_fd((unsigned int)listener);
		} else {
			fd_install((unsigned int)listener, listener_f);
			ret = listener;
		}
	}
out_free:
	if (prepared) {
		// A listener's file let go of the filter above; its notification state is freed here.
		kfree(prepared->notif);
		seccomp_filter_free(prepared);
	}
	return ret;
}

long seccomp_get_action_avail(const char __user *uaction)
{
	u32 action;
	if (copy_from_user(&action, uaction, sizeof(action)))
		return -EFAULT;
	return action_known(action) ? 0 : -EOPNOTSUPP;
}

long seccomp_get_notif_sizes(void __user *usizes)
{
	struct seccomp_notif_sizes sizes = {
		sizeof(struct seccomp_notif),
		sizeof(struct seccomp_notif_resp),
		sizeof(struct seccomp_data),
	};
	return copy_to_user(usizes, &sizes, sizeof(sizes)) ? -EFAULT : 0;
}

long do_seccomp(unsigned int op, unsigned int flags, void __user *uargs)
{
	switch (op) {
	case SECCOMP_SET_MODE_STRICT:
		if (flags != 0 || uargs != nullptr)
			return -EINVAL;
		return seccomp_set_mode_strict();
	case SECCOMP_SET_MODE_FILTER:
		return seccomp_set_mode_filter(flags, (const char __user *)uargs);
	case SECCOMP_GET_ACTION_AVAIL:
		if (flags != 0)
			return -EINVAL;
		return seccomp_get_action_avail((const char __user *)uargs);
	case SECCOMP_GET_NOTIF_SIZES:
		if (flags != 0)
			return -EINVAL;
		return seccomp_get_notif_sizes(uargs);
	default:
		return -EINVAL;
	}
}

// ---- The notification file. ----

void seccomp_notify_detach(struct seccomp_filter *filter)
{
	if (!filter)
		return;
	mutex_lock(&filter->notify_lock);
	// Every call still waiting learns there is nobody to answer it.
	struct seccomp_knotif *knotif, *tmp;
	list_for_each_entry_safe(knotif, tmp, &filter->notif->notifications, list) {
		if (knotif->state == SECCOMP_NOTIFY_REPLIED)
			continue;
		knotif->state = SECCOMP_NOTIFY_REPLIED;
		knotif->error = -ENOSYS;
		knotif->val = 0;
		list_del_init(&knotif->list);
		complete(&knotif->ready);
	}
	// An answered call may still be linked to this list head. Its thread tests notif after
	// retaking the lock, finds it null and leaves the freed list alone.
	kfree(filter->notif);
	filter->notif = nullptr;
	mutex_unlock(&filter->notify_lock);
}

int seccomp_notify_release(struct inode *, struct file *file)
{
	auto *filter = (struct seccomp_filter *)file->private_data;
	if (!filter)
		return 0;
	// Detaching must come first: dropping the file's reference may free the filter, and
	// seccomp_filter_free does not free notif.
	seccomp_notify_detach(filter);
	release_filter_chain(filter);
	return 0;
}

// Waits for the count, takes the first request in the INIT state, marks it SENT and copies it out.
// -ENOENT means the request was withdrawn, and the caller can simply try again.
long seccomp_notify_recv(struct seccomp_filter *filter, void __user *buf)
{
	struct seccomp_notif unotif;
	if (copy_from_user(&unotif, buf, sizeof(unotif)))
		return -EFAULT;
	// Fields a later version may give a meaning must be zero now.
	for (size_t i = 0; i < sizeof(unotif); i++)
		if (((const u8 *)&unotif)[i])
			return -EINVAL;
	memset(&unotif, 0, sizeof(unotif));
	long ret = down_interruptible(&filter->notif->request);
	if (ret < 0)
		return ret;
	mutex_lock(&filter->notify_lock);
	struct seccomp_knotif *knotif = nullptr, *cur;
	list_for_each_entry(cur, &filter->notif->notifications, list)
		if (cur->state == SECCOMP_NOTIFY_INIT) {
			knotif = cur;
			break;
		}
	// The waiting call was interrupted after it raised the count.
	if (!knotif) {
		ret = -ENOENT;
		goto out;
	}
	unotif.id = knotif->id;
	unotif.pid = (u32)task_pid_vnr(knotif->task);
	unotif.data = *knotif->data;
	knotif->state = SECCOMP_NOTIFY_SENT;
	wake_up_poll(&filter->notif->wqh, EPOLLOUT | EPOLLWRNORM);
	ret = 0;
out:
	mutex_unlock(&filter->notify_lock);
	if (ret == 0 && copy_to_user(buf, &unotif, sizeof(unotif))) {
		ret = -EFAULT;
		// The request goes back to the queue for another receive.
		mutex_lock(&filter->notify_lock);
		if (filter->notif) {
			// Searched afresh by id, as the lock was dropped for the copy and the waiting thread
			// may have gone, taking its stack entry with it.
			knotif = find_notification(filter, unotif.id);
			if (knotif) {
				knotif->state = SECCOMP_NOTIFY_INIT;
				up(&filter->notif->request);
			}
		}
		mutex_unlock(&filter->notify_lock);
	}
	return ret;
}

// Only a SENT request can be answered: an unknown or withdrawn id gives -ENOENT, one not yet
// received or already answered gives -EINPROGRESS.
long seccomp_notify_send(struct seccomp_filter *filter, void __user *buf)
{
	struct seccomp_notif_resp resp = {};
	if (copy_from_user(&resp, buf, sizeof(resp)))
		return -EFAULT;
	if (resp.flags)
		return -EINVAL;
	long ret = mutex_lock_interruptible(&filter->notify_lock);
	if (ret < 0)
		return ret;
	struct seccomp_knotif *knotif = find_notification(filter, resp.id);
	if (!knotif) {
		ret = -ENOENT;
	} else if (knotif->state != SECCOMP_NOTIFY_SENT) {
		ret = -EINPROGRESS;
	} else {
		ret = 0;
		knotif->state = SECCOMP_NOTIFY_REPLIED;
		knotif->error = resp.error;
		knotif->val = resp.val;
		complete(&knotif->ready);
	}
	mutex_unlock(&filter->notify_lock);
	return ret;
}

// Tells a supervisor whether a received call is still waiting, so that after opening something by
// the task's pid it can check that the pid has not been reused.
long seccomp_notify_id_valid(struct seccomp_filter *filter, void __user *buf)
{
	u64 id;
	if (copy_from_user(&id, buf, sizeof(id)))
		return -EFAULT;
	long ret = mutex_lock_interruptible(&filter->notify_lock);
	if (ret < 0)
		return ret;
	struct seccomp_knotif *knotif = find_notification(filter, id);
	ret = knotif && knotif->state == SECCOMP_NOTIFY_SENT ? 0 : -ENOENT;
	mutex_unlock(&filter->notify_lock);
	return ret;
}

long seccomp_notify_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	auto *filter = (struct seccomp_filter *)file->private_data;
	void __user *buf = (void __user *)arg;
	switch (cmd) {
	case SECCOMP_IOCTL_NOTIF_RECV:
		return seccomp_notify_recv(filter, buf);
	case SECCOMP_IOCTL_NOTIF_SEND:
		return seccomp_notify_send(filter, buf);
	case SECCOMP_IOCTL_NOTIF_ID_VALID:
	case SECCOMP_IOCTL_NOTIF_ID_VALID_READ:
		return seccomp_notify_id_valid(filter, buf);
	default:
		return -EINVAL;
	}
}

// Readable while some request waits to be received, writable while one waits for its answer. An
// interrupted lock attempt reports EPOLLERR.
__poll_t seccomp_notify_poll(struct file *file, struct poll_table_struct *poll_tab)
{
	auto *filter = (struct seccomp_filter *)file->private_data;
	__poll_t ret = 0;
	poll_wait(file, &filter->notif->wqh, poll_tab);
	if (mutex_lock_interruptible(&filter->notify_lock) < 0)
		return EPOLLERR;
	struct seccomp_knotif *cur;
	list_for_each_entry(cur, &filter->notif->notifications, list) {
		if (cur->state == SECCOMP_NOTIFY_INIT)
			ret |= EPOLLIN | EPOLLRDNORM;
		if (cur->state == SECCOMP_NOTIFY_SENT)
			ret |= EPOLLOUT | EPOLLWRNORM;
		if ((ret & EPOLLIN) && (ret & EPOLLOUT))
			break;
	}
	mutex_unlock(&filter->notify_lock);
	return ret;
}

const struct file_operations seccomp_notify_ops = {
	.poll = seccomp_notify_poll,
	.unlocked_ioctl = seccomp_notify_ioctl,
	.compat_ioctl = seccomp_notify_ioctl,
	.release = seccomp_notify_release,
};

bool has_duplicate_listener(struct seccomp_filter *new_child)
{
	if (new_child->notif)
		return true;
	for (struct seccomp_filter *cur = current->seccomp.filter; cur; cur = cur->prev)
		if (cur->notif)
			return true;
	return false;
}

struct file *init_listener(struct seccomp_filter *filter)
{
	struct file *ret;
	mutex_lock(&filter->notify_lock);
	if (has_duplicate_listener(filter)) {
		ret = (struct file *)ERR_PTR(-EBUSY);
		goto out;
	}
	ret = (struct file *)ERR_PTR(-ENOMEM);
	filter->notif = (struct notification *)kzalloc(sizeof(*filter->notif), GFP_KERNEL);
	if (!filter->notif)
		goto out;
	sema_init(&filter->notif->request, 0);
	// Ids start at a random value and rise by one per request: from 100, the first three calls get
	// 100, 101 and 102.
	filter->notif->next_id = get_random_u64();
	INIT_LIST_HEAD(&filter->notif->notifications);
	init_waitqueue_head(&filter->notif->wqh);
	ret = anon_inode_getfile("seccomp notify", &seccomp_notify_ops, filter, O_RDWR);
	if (IS_ERR(ret)) {
		kfree(filter->notif);
		filter->notif = nullptr;
		goto out;
	}
	// The file's own reference, dropped by seccomp_notify_release. A freshly prepared filter now
	// stands at 2, so it outlives its tasks while the listener is open.
	refcount_inc(&filter->usage);
out:
	mutex_unlock(&filter->notify_lock);
	return ret;
}

} // namespace

// The checker of copied programs: only loads of the call's record, never of a packet.
int seccomp_check_filter(struct sock_filter *filter, unsigned int flen)
{
	for (unsigned int pc = 0; pc < flen; pc++) {
		struct sock_filter *ftest = &filter[pc];
		u16 code = ftest->code;
		u32 k = ftest->k;
		switch (code) {
		case BPF_LD | BPF_W | BPF_ABS:
			// The load becomes one from the call's record. Its offset must lie inside the record
			// and be a multiple of 4: in the 64-byte seccomp_data, 60 passes while 62 and 64 fail.
			ftest->code = BPF_LDX | BPF_W | BPF_ABS;
			if (k >= sizeof(struct seccomp_data) || (k & 3))
				return -EINVAL;
			continue;
		// There is no packet, so the length is the fixed size of the record, and both length loads
		// turn into constants.
		case BPF_LD | BPF_W | BPF_LEN:
			ftest->code = BPF_LD | BPF_IMM;
			ftest->k = sizeof(struct seccomp_data);
			continue;
		case BPF_LDX | BPF_W | BPF_LEN:
			ftest->code = BPF_LDX | BPF_IMM;
			ftest->k = sizeof(struct seccomp_data);
			continue;
		case BPF_RET | BPF_K:
		case BPF_RET | BPF_A:
		case BPF_ALU | BPF_ADD | BPF_K:
		case BPF_ALU | BPF_ADD | BPF_X:
		case BPF_ALU | BPF_SUB | BPF_K:
		case BPF_ALU | BPF_SUB | BPF_X:
		case BPF_ALU | BPF_MUL | BPF_K:
		case BPF_ALU | BPF_MUL | BPF_X:
		case BPF_ALU | BPF_DIV | BPF_K:
		case BPF_ALU | BPF_DIV | BPF_X:
		case BPF_ALU | BPF_AND | BPF_K:
		case BPF_ALU | BPF_AND | BPF_X:
		case BPF_ALU | BPF_OR | BPF_K:
		case BPF_ALU | BPF_OR | BPF_X:
		case BPF_ALU | BPF_XOR | BPF_K:
		case BPF_ALU | BPF_XOR | BPF_X:
		case BPF_ALU | BPF_LSH | BPF_K:
		case BPF_ALU | BPF_LSH | BPF_X:
		case BPF_ALU | BPF_RSH | BPF_K:
		case BPF_ALU | BPF_RSH | BPF_X:
		case BPF_ALU | BPF_NEG:
		case BPF_LD | BPF_IMM:
		case BPF_LDX | BPF_IMM:
		case BPF_MISC | BPF_TAX:
		case BPF_MISC | BPF_TXA:
		case BPF_LD | BPF_MEM:
		case BPF_LDX | BPF_MEM:
		case BPF_ST:
		case BPF_STX:
		case BPF_JMP | BPF_JA:
		case BPF_JMP | BPF_JEQ | BPF_K:
		case BPF_JMP | BPF_JEQ | BPF_X:
		case BPF_JMP | BPF_JGE | BPF_K:
		case BPF_JMP | BPF_JGE | BPF_X:
		case BPF_JMP | BPF_JGT | BPF_K:
		case BPF_JMP | BPF_JGT | BPF_X:
		case BPF_JMP | BPF_JSET | BPF_K:
		case BPF_JMP | BPF_JSET | BPF_X:
			continue;
		default:
			return -EINVAL;
		}
	}
	return 0;
}

// Every filter runs, even after a kill answer, and the lowest action wins. The signed comparison
// makes SECCOMP_RET_KILL_PROCESS, 0x80000000, negative and so lower than kill-thread at 0. The
// test is strict, so on a tie the newest filter's data is kept. match is not written when every
// answer is allow, so the caller has to start it as null.
u32 seccomp_run_filters(const struct seccomp_data *sd, struct seccomp_filter **match)
{
	u32 ret = SECCOMP_RET_ALLOW;
	struct seccomp_filter *f = __atomic_load_n(&current->seccomp.filter, __ATOMIC_ACQUIRE);
	if (WARN_ON(f == nullptr))
		return SECCOMP_RET_KILL_PROCESS;
	for (; f; f = f->prev) {
		u32 cur_ret = BPF_PROG_RUN(f->prog, sd);
		if ((s32)(cur_ret & kActionBits) < (s32)(ret & kActionBits)) {
			ret = cur_ret;
			*match = f;
		}
	}
	return ret;
}

int __secure_computing(const struct seccomp_data *sd)
{
	int mode = current->seccomp.mode;
	int this_syscall = sd ? sd->nr : regs_now()->syscallno;
	switch (mode) {
	case SECCOMP_MODE_STRICT:
		__secure_computing_strict(this_syscall);
		return 0;
	case SECCOMP_MODE_FILTER:
		return __seccomp_filter(this_syscall, sd, false);
	case SECCOMP_MODE_DEAD:
		WARN_ON_ONCE(1);
		do_exit(SIGKILL);
	default:
		BUG();
	}
	return -1;
}

void get_seccomp_filter(struct task_struct *tsk)
{
	struct seccomp_filter *orig = tsk->seccomp.filter;
	if (orig)
		refcount_inc(&orig->usage);
}

void put_seccomp_filter(struct task_struct *tsk)
{
	release_filter_chain(tsk->seccomp.filter);
	tsk->seccomp.filter = nullptr;
}

void copy_seccomp(struct task_struct *p)
{
	// The parent's siglock is held: its chain cannot change under the copy.
	get_seccomp_filter(current);
	// The reference just taken becomes the child's with this copy of the pointer.
	p->seccomp = current->seccomp;
	if (p->seccomp.mode != SECCOMP_MODE_DISABLED)
		set_ti_thread_flag(&p->thread_info, TIF_SECCOMP);
}

long prctl_get_seccomp(void) { return current->seccomp.mode; }

// Mode numbers are not operation numbers: mode 1, strict, becomes operation 0, and mode 2, filter,
// becomes operation 1. No flags can be passed this way, so neither thread synchronisation nor a
// listener is available.
long prctl_set_seccomp(unsigned long seccomp_mode, void __user *filter)
{
	switch (seccomp_mode) {
	case SECCOMP_MODE_STRICT:
		// The pointer is ignored in this form, as its callers have always passed anything.
		return do_seccomp(SECCOMP_SET_MODE_STRICT, 0, nullptr);
	case SECCOMP_MODE_FILTER:
		return do_seccomp(SECCOMP_SET_MODE_FILTER, 0, filter);
	default:
		return -EINVAL;
	}
}

SYSCALL_DEFINE3(seccomp, unsigned int, op, unsigned int, flags, void __user *, uargs)
{
	return do_seccomp(op, flags, uargs);
}

// ---- The sysctls. ----

namespace {

char seccomp_actions_avail[] = "kill_process kill_thread trap errno user_notif trace log allow";

// Holds all eight names with one-character separators: 55 characters of names, 7 separators and
// the terminator make 63. A new action must be added to both the string above and kActionNames, or
// a full list would no longer fit.
constexpr size_t kNamesMax = sizeof(seccomp_actions_avail);

// Writes names in table order, separated by sep: 0xc with a space gives "trap errno", and 0 gives
// an empty string. A name that does not fit ends the list.
void names_from_bits(char *names, size_t size, u32 bits, const char *sep)
{
	names[0] = 0;
	size_t len = 0;
	for (const auto &a : kActionNames) {
		if (!(bits & a.bit))
			continue;
		int n = snprintf(names + len, size - len, "%s%s", len ? sep : "", a.name);
		if (n < 0 || (size_t)n >= size - len)
			return;
		len += (size_t)n;
	}
}

// 0 and the bits, or -EINVAL for a word that names no action or names "allow".
int bits_from_names(u32 *bits, char *names)
{
	u32 out = 0;
	char *p = names;
	// Cuts the words apart in place, so names is modified. Empty words from doubled spaces are
	// skipped and repeats change nothing: "trap errno trap" gives 0x4 | 0x8 = 0xc. An empty list
	// gives 0, which turns logging off.
	while (p) {
		char *word = p;
		char *space = strchr(p, ' ');
		if (space)
			*space = 0;
		p = space ? space + 1 : nullptr;
		if (!*word)
			continue;
		bool found = false;
		for (const auto &a : kActionNames)
			if (!strcmp(word, a.name)) {
				out |= a.bit;
				found = true;
				break;
			}
		if (!found)
			return -EINVAL;
	}
	// Allowed calls are never logged, so asking for them is refused rather than silently ignored.
	// The caller's bits are untouched on failure.
	if (out & LOG_ALLOW)
		return -EINVAL;
	*bits = out;
	return 0;
}

int read_actions_logged(struct ctl_table *ro_table, void *buffer, size_t *lenp, loff_t *ppos)
{
	char names[kNamesMax];
	names_from_bits(names, sizeof(names), seccomp_actions_logged, " ");
	// A private copy of the table entry points proc_dostring at the stack buffer. Setting data in
	// the shared entry would let simultaneous readers and writers use each other's buffers.
	struct ctl_table table = *ro_table;
	table.data = names;
	table.maxlen = sizeof(names);
	return proc_dostring(&table, 0, buffer, lenp, ppos);
}

int write_actions_logged(struct ctl_table *ro_table, void *buffer, size_t *lenp, loff_t *ppos, u32 *actions_logged)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	char names[kNamesMax] = {};
	struct ctl_table table = *ro_table;
	table.data = names;
	table.maxlen = sizeof(names);
	int ret = proc_dostring(&table, 1, buffer, lenp, ppos);
	if (ret)
		return ret;
	return bits_from_names(actions_logged, (char *)table.data);
}

// Refused writes are recorded too: the new value then shows as "?", since no usable set was
// parsed, and an empty set shows as "(none)".
void audit_actions_logged(u32 actions_logged, u32 old_actions_logged, int ret)
{
	char names[kNamesMax];
	char old_names[kNamesMax];
	const char *new_p = names;
	const char *old_p = old_names;
	if (ret)
		new_p = "?";
	else if (!actions_logged)
		new_p = "(none)";
	else
		names_from_bits(names, sizeof(names), actions_logged, ",");
	if (!old_actions_logged)
		old_p = "(none)";
	else
		names_from_bits(old_names, sizeof(old_names), old_actions_logged, ",");
	audit_seccomp_actions_logged(new_p, old_p, !ret);
}

int seccomp_actions_logged_handler(struct ctl_table *ro_table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	if (!write)
		return read_actions_logged(ro_table, buffer, lenp, ppos);
	u32 actions_logged = 0;
	u32 old_actions_logged = seccomp_actions_logged;
	int ret = write_actions_logged(ro_table, buffer, lenp, ppos, &actions_logged);
	if (!ret)
		seccomp_actions_logged = actions_logged;
	audit_actions_logged(actions_logged, old_actions_logged, ret);
	return ret;
}

struct ctl_table seccomp_sysctl_table[] = {
	{.procname = "actions_avail", .data = seccomp_actions_avail, .maxlen = sizeof(seccomp_actions_avail),
	 .mode = 0444, .proc_handler = proc_dostring},
	{.procname = "actions_logged", .mode = 0644, .proc_handler = seccomp_actions_logged_handler},
	{},
};

int seccomp_sysctl_init()
{
	// A failure costs only the sysctl files; filtering goes on with the default logging bits, so
	// the initcall still returns 0.
	if (!register_sysctl("kernel/seccomp", seccomp_sysctl_table))
		pr_warn("seccomp: sysctl registration failed\n");
	return 0;
}

} // namespace

device_initcall(seccomp_sysctl_init);
