// PLACEHOLDER: see <ombri/sched_task.h>.
#include <ombri/sched_task.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/kthread.h>
#include <ombri/memblock.h>
#include <ombri/spinlock.h>

struct pid_namespace init_pid_ns;

namespace {
// The boot makes two such threads; a few more leave room for tests.
struct task_struct *made[16];
DEFINE_RAW_SPINLOCK(made_lock);
} // namespace

pid_t kernel_thread(int (*fn)(void *), void *arg, unsigned long flags)
{
	// Nothing to share yet: there are no file tables or file-system contexts.
	(void)flags;
	struct task_struct *p = kthread_create_on_node(fn, arg, NUMA_NO_NODE, "%s", current->comm);
	if (IS_ERR(p))
		return (pid_t)PTR_ERR(p);
	bool kept = false;
	unsigned long irqflags;
	raw_spin_lock_irqsave(&made_lock, irqflags);
	for (struct task_struct *&slot : made) {
		if (!slot) {
			// The creation's reference stays with the record, so that a lookup never
			// finds it freed.
			slot = p;
			kept = true;
			break;
		}
	}
	raw_spin_unlock_irqrestore(&made_lock, irqflags);
	pid_t pid = p->pid;
	wake_up_process(p);
	if (!kept)
		put_task_struct(p);
	return pid;
}

struct task_struct *find_task_by_pid_ns(pid_t nr, struct pid_namespace *ns)
{
	if (ns != &init_pid_ns)
		return nullptr;
	struct task_struct *found = nullptr;
	unsigned long irqflags;
	raw_spin_lock_irqsave(&made_lock, irqflags);
	for (struct task_struct *p : made)
		if (p && p->pid == nr)
			found = p;
	raw_spin_unlock_irqrestore(&made_lock, irqflags);
	return found;
}
