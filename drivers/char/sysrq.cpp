// Magic SysRq: a key runs an emergency action even when user space is wedged. The enable
// mask decides what keyboard-like sources (a serial break, a keyboard) may run; root's
// /proc/sysrq-trigger reaches every key.
//
// The mask starts at SYSRQ_DEFAULT_ENABLE, not "everything": on a phone a stray serial
// break or keyboard must not crash it, kill every task or reboot it. kernel.sysrq,
// "sysrq_always_enabled" and /proc/sysrq-trigger still reach every key.
#define pr_fmt(fmt) "sysrq: " fmt

#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/init.h>
#include <ombri/irqflags.h>
#include <ombri/kernel.h>
#include <ombri/panic.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/reboot.h>
#include <ombri/reclaim.h>
#include <ombri/sched.h>
#include <ombri/spinlock.h>
#include <ombri/sprintf.h>
#include <ombri/sysrq.h>
#include <ombri/proc_fs.h>
#include <ombri/uaccess.h>

namespace {

void sysrq_handle_loglevel(int key)
{
	int i = key - '0';
	console_loglevel = 7;
	pr_info("Loglevel set to %d\n", i);
	console_loglevel = i;
}
const struct sysrq_key_op sysrq_loglevel_op = {sysrq_handle_loglevel, "loglevel(0-9)", "Changing Loglevel",
					       SYSRQ_ENABLE_LOG};

void sysrq_handle_reboot(int)
{
	local_irq_enable();
	machine_restart(nullptr);
}
const struct sysrq_key_op sysrq_reboot_op = {sysrq_handle_reboot, "reboot(b)", "Resetting", SYSRQ_ENABLE_BOOT};

void sysrq_handle_crash(int)
{
	// The handler runs in an RCU read section, which a panic must not be left in.
	rcu_read_unlock();
	panic("sysrq triggered crash\n");
}
const struct sysrq_key_op sysrq_crash_op = {sysrq_handle_crash, "crash(c)", "Trigger a crash", SYSRQ_ENABLE_DUMP};

void sysrq_handle_thaw(int) { emergency_thaw_all(); }
const struct sysrq_key_op sysrq_thaw_op = {sysrq_handle_thaw, "thaw-filesystems(j)",
					   "Emergency Thaw of all frozen filesystems", SYSRQ_ENABLE_SIGNAL};

void sysrq_handle_showmem(int) { show_mem(0, nullptr); }
const struct sysrq_key_op sysrq_showmem_op = {sysrq_handle_showmem, "show-memory-usage(m)", "Show Memory",
					      SYSRQ_ENABLE_DUMP};

void sysrq_handle_sync(int) { emergency_sync(); }
const struct sysrq_key_op sysrq_sync_op = {sysrq_handle_sync, "sync(s)", "Emergency Sync", SYSRQ_ENABLE_SYNC};

void sysrq_handle_showstate(int) { show_state_filter(0); }
const struct sysrq_key_op sysrq_showstate_op = {sysrq_handle_showstate, "show-task-states(t)", "Show State",
						SYSRQ_ENABLE_DUMP};

void sysrq_handle_mountro(int) { emergency_remount(); }
const struct sysrq_key_op sysrq_mountro_op = {sysrq_handle_mountro, "unmount(u)", "Emergency Remount R/O",
					      SYSRQ_ENABLE_REMOUNT};

void sysrq_handle_showstate_blocked(int) { show_state_filter(TASK_UNINTERRUPTIBLE); }
const struct sysrq_key_op sysrq_showstate_blocked_op = {sysrq_handle_showstate_blocked, "show-blocked-tasks(w)",
							"Show Blocked State", SYSRQ_ENABLE_DUMP};

// One slot per key '0'..'9' and 'a'..'z'. The keys whose owners are not built yet (e, f,
// i, l, n, p, q, z) stay empty until their owners register them.
constinit const struct sysrq_key_op *sysrq_op_table[36] = {
	&sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op,
	&sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op,
	nullptr,		       // a
	&sysrq_reboot_op,	       // b
	&sysrq_crash_op,	       // c
	nullptr,		       // d
	nullptr,		       // e
	nullptr,		       // f
	nullptr,		       // g
	nullptr,		       // h: the help line
	nullptr,		       // i
	&sysrq_thaw_op,		       // j
	nullptr,		       // k
	nullptr,		       // l
	&sysrq_showmem_op,	       // m
	nullptr,		       // n
	nullptr,		       // o: power-off registers it
	nullptr,		       // p
	nullptr,		       // q
	nullptr,		       // r
	&sysrq_sync_op,		       // s
	&sysrq_showstate_op,	       // t
	&sysrq_mountro_op,	       // u
	nullptr,		       // v
	&sysrq_showstate_blocked_op, // w
	nullptr,		       // x
	nullptr,		       // y: RCU registers it
	nullptr,		       // z
};

DEFINE_SPINLOCK(sysrq_op_table_lock);

// The slot of a key, or -1.
int sysrq_key_table_key2index(int key)
{
	if (key >= '0' && key <= '9')
		return key - '0';
	if (key >= 'a' && key <= 'z')
		return key + 10 - 'a';
	return -1;
}

bool sysrq_on_mask(int mask)
{
	return sysrq_always_enabled || sysrq_enable_mask == 1 || (sysrq_enable_mask & mask);
}

int sysrq_always_enabled_setup(char *)
{
	sysrq_always_enabled = true;
	pr_info("sysrq always enabled.\n");
	return 1;
}

int __sysrq_swap_key_ops(int key, const struct sysrq_key_op *insert_op_p, const struct sysrq_key_op *remove_op_p)
{
	int retval;
	int i = sysrq_key_table_key2index(key);

	spin_lock(&sysrq_op_table_lock);
	if (i < 0)
		retval = remove_op_p ? -1 : 0;
	else if (sysrq_op_table[i] == remove_op_p) {
		sysrq_op_table[i] = insert_op_p;
		retval = 0;
	} else {
		retval = -1;
	}
	spin_unlock(&sysrq_op_table_lock);

	// A handler a concurrent key is running has finished once this returns.
	synchronize_rcu();
	return retval;
}

} // namespace

__setup("sysrq_always_enabled", sysrq_always_enabled_setup);

extern "C" {

int sysrq_enable_mask = SYSRQ_DEFAULT_ENABLE;
bool sysrq_always_enabled;

bool sysrq_on(void) { return sysrq_enable_mask || sysrq_always_enabled; }

const struct sysrq_key_op *__sysrq_get_key_op(int key)
{
	int i = sysrq_key_table_key2index(key);
	return i < 0 ? nullptr : sysrq_op_table[i];
}

void __handle_sysrq(int key, bool check_mask)
{
	const struct sysrq_key_op *op_p;
	int orig_log_level;
	int i;

	rcu_sysrq_start();
	rcu_read_lock();
	// The header must show whatever the console level is.
	orig_log_level = console_loglevel;
	console_loglevel = 7;

	op_p = __sysrq_get_key_op(key);
	if (op_p) {
		if (!check_mask || sysrq_on_mask(op_p->enable_mask)) {
			pr_info("%s\n", op_p->action_msg);
			console_loglevel = orig_log_level;
			op_p->handler(key);
		} else {
			pr_info("This sysrq operation is disabled.\n");
			console_loglevel = orig_log_level;
		}
	} else {
		// Every record once, at its first key.
		char line[512];
		size_t len = (size_t)snprintf(line, sizeof(line), "HELP : ");
		for (i = 0; i < (int)ARRAY_SIZE(sysrq_op_table); i++) {
			if (sysrq_op_table[i]) {
				int j;
				for (j = 0; sysrq_op_table[i] != sysrq_op_table[j]; j++)
					;
				if (j != i)
					continue;
				len += (size_t)snprintf(line + len, sizeof(line) - len, "%s ", sysrq_op_table[i]->help_msg);
				if (len >= sizeof(line))
					len = sizeof(line) - 1;
			}
		}
		pr_info("%s\n", line);
		console_loglevel = orig_log_level;
	}
	rcu_read_unlock();
	rcu_sysrq_end();
}

void handle_sysrq(int key)
{
	if (sysrq_on())
		__handle_sysrq(key, true);
}

int register_sysrq_key(int key, const struct sysrq_key_op *op_p)
{
	return __sysrq_swap_key_ops(key, op_p, nullptr);
}

int unregister_sysrq_key(int key, const struct sysrq_key_op *op_p)
{
	return __sysrq_swap_key_ops(key, nullptr, op_p);
}

int sysrq_toggle_support(int enable_mask)
{
	bool was_on = sysrq_on();
	sysrq_enable_mask = enable_mask;
	// The keyboard filter is there exactly while SysRq is on.
	if (was_on != sysrq_on()) {
		if (sysrq_on())
			sysrq_register_handler();
		else
			sysrq_unregister_handler();
	}
	return 0;
}

ssize_t write_sysrq_trigger(struct file *, const char __user *buf, size_t count, loff_t *)
{
	if (count) {
		char c;
		if (copy_from_user(&c, buf, 1))
			return -EFAULT;
		__handle_sysrq(c, false);
	}
	return (ssize_t)count;
}

}

namespace {

const struct file_operations sysrq_trigger_proc_ops = {
	.write = write_sysrq_trigger,
	.llseek = noop_llseek,
};

} // namespace

static int __init sysrq_init(void)
{
	if (!proc_create("sysrq-trigger", 0200, nullptr, &sysrq_trigger_proc_ops))
		pr_err("sysrq: Failed to register proc interface\n");
	if (sysrq_on())
		sysrq_register_handler();
	return 0;
}
device_initcall(sysrq_init);
