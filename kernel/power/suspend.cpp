// System suspend: pm_suspend carries the system into a sleep state and back. File systems
// are synced, tasks frozen, devices taken through their sleep phases, and then either the
// platform enters the state (the secondary CPUs down, system-core suspend, the firmware's
// entry) or, for suspend-to-idle, every CPU idles until a wake-up event; everything
// unwinds in reverse, recording failures in the statistics and the reason for the
// wake-up or abort.
#include <ombri/bug.h>
#include <ombri/console.h>
#include <ombri/cpu.h>
#include <ombri/cpuidle.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/init.h>
#include <ombri/irqflags.h>
#include <ombri/mutex.h>
#include <ombri/oom.h>
#include <ombri/pm.h>
#include <ombri/pm_wakeup.h>
#include <ombri/printk.h>
#include <ombri/reboot.h>
#include <ombri/smp.h>
#include <ombri/spinlock.h>
#include <ombri/string.h>
#include <ombri/suspend.h>
#include <ombri/swait.h>
#include <ombri/syscore_ops.h>
#include <ombri/wakeup_reason.h>
#include <trace/events/power.h>

// Takes one sleep request from pm_suspend down through nested stages: suspend_transition locks and
// syncs, suspend_prepare notifies and freezes, suspend_devices_and_platform walks the devices, and
// suspend_enter runs the last phases and sleeps. A stage that fails unwinds what it had done
// before returning its error, so its caller undoes just its own steps. system_transition_mutex is
// held from before the sync until after the final notification. The sleeping task and s2idle_wake
// meet through s2idle_state under s2idle_lock, while the platform_ helpers choose the callback
// table by state.
const char *state_labels[PM_SUSPEND_MAX];
const char *mem_sleep_labels[PM_SUSPEND_MAX];
suspend_state_t mem_sleep_current = PM_SUSPEND_TO_IDLE;
// PM_SUSPEND_MAX means that no default was named; suspend_set_ops relies on its comparing above
// PM_SUSPEND_MEM.
suspend_state_t mem_sleep_default = PM_SUSPEND_MAX;
suspend_state_t pm_suspend_target_state;
EXPORT_SYMBOL_GPL(pm_suspend_target_state);
unsigned int pm_suspend_global_flags;
EXPORT_SYMBOL_GPL(pm_suspend_global_flags);
const struct platform_suspend_ops *suspend_ops;
const struct platform_s2idle_ops *s2idle_ops;


namespace {

// The entry message's names of the states.
const char *const pm_labels[PM_SUSPEND_MAX] = {nullptr, "s2idle", "shallow", "deep"};

DECLARE_SWAIT_QUEUE_HEAD(s2idle_wait_head);
DEFINE_RAW_SPINLOCK(s2idle_lock);
// Goes NONE, ENTER, WAKE and back to NONE in one round of s2idle_enter; written under s2idle_lock.
enum s2idle_states s2idle_state;

bool sleep_state_supported(suspend_state_t state)
{
	return state == PM_SUSPEND_TO_IDLE || (suspend_ops && suspend_ops->enter);
}

// This and the helpers below use suspend_ops without a null check for states other than
// suspend-to-idle, because suspend_prepare has already refused those when the table or its enter
// is absent.
int platform_suspend_prepare(suspend_state_t state)
{
	return state != PM_SUSPEND_TO_IDLE && suspend_ops->prepare ? suspend_ops->prepare() : 0;
}

// The two tables' callbacks are offset by a phase: the s2idle table's prepare runs here, after the
// late device phase, whereas the platform table's prepare ran before it.
int platform_suspend_prepare_late(suspend_state_t state)
{
	if (state == PM_SUSPEND_TO_IDLE)
		return s2idle_ops && s2idle_ops->prepare ? s2idle_ops->prepare() : 0;
	return 0;
}

int platform_suspend_prepare_noirq(suspend_state_t state)
{
	if (state == PM_SUSPEND_TO_IDLE)
		return s2idle_ops && s2idle_ops->prepare_late ? s2idle_ops->prepare_late() : 0;
	return suspend_ops->prepare_late ? suspend_ops->prepare_late() : 0;
}

void platform_resume_noirq(suspend_state_t state)
{
	if (state == PM_SUSPEND_TO_IDLE) {
		if (s2idle_ops && s2idle_ops->restore_early)
			s2idle_ops->restore_early();
	} else if (suspend_ops->wake) {
		suspend_ops->wake();
	}
}

void platform_resume_early(suspend_state_t state)
{
	if (state == PM_SUSPEND_TO_IDLE && s2idle_ops && s2idle_ops->restore)
		s2idle_ops->restore();
}

void platform_resume_finish(suspend_state_t state)
{
	if (state != PM_SUSPEND_TO_IDLE && suspend_ops->finish)
		suspend_ops->finish();
}

int platform_suspend_begin(suspend_state_t state)
{
	if (state == PM_SUSPEND_TO_IDLE)
		return s2idle_ops && s2idle_ops->begin ? s2idle_ops->begin() : 0;
	return suspend_ops->begin ? suspend_ops->begin(state) : 0;
}

// Also runs when begin itself failed, so an end callback must cope with a begin that did not
// complete.
void platform_resume_end(suspend_state_t state)
{
	if (state == PM_SUSPEND_TO_IDLE) {
		if (s2idle_ops && s2idle_ops->end)
			s2idle_ops->end();
	} else if (suspend_ops->end) {
		suspend_ops->end();
	}
}

// Called when dpm_suspend_start fails, not for failures inside suspend_enter.
void platform_recover(suspend_state_t state)
{
	if (state != PM_SUSPEND_TO_IDLE && suspend_ops->recover)
		suspend_ops->recover();
}

bool platform_suspend_again(suspend_state_t state)
{
	return state != PM_SUSPEND_TO_IDLE && suspend_ops->suspend_again ? suspend_ops->suspend_again() : false;
}

void s2idle_enter(void)
{
	trace_suspend_resume("machine_suspend", PM_SUSPEND_TO_IDLE, true);
	raw_spin_lock_irq(&s2idle_lock);
	// Checked under the same lock that s2idle_wake takes: a wake call that comes after this check
	// finds ENTER and turns it into WAKE, so it cannot be lost before the wait begins. The jump
	// keeps the lock held, as the code at out expects.
	if (pm_wakeup_pending())
		goto out;
	s2idle_state = S2IDLE_STATE_ENTER;
	raw_spin_unlock_irq(&s2idle_lock);
	cpus_read_lock();
	// Every CPU goes back to its idle loop, isolated ones too, so none keeps running work.
	cpuidle_resume();
	// ENTER must be set before this kick, so that CPUs leaving idle see s2idle_entering return
	// true when they look again.
	wake_up_all_idle_cpus();
	swait_event_exclusive(s2idle_wait_head, s2idle_state == S2IDLE_STATE_WAKE);
	cpuidle_pause();
	cpus_read_unlock();
	raw_spin_lock_irq(&s2idle_lock);
out:
	s2idle_state = S2IDLE_STATE_NONE;
	raw_spin_unlock_irq(&s2idle_lock);
	trace_suspend_resume("machine_suspend", PM_SUSPEND_TO_IDLE, false);
}

// Leaving s2idle_enter does not end the suspend by itself. The platform's wake callback, or
// pm_wakeup_pending without one, decides; otherwise the reasons gathered so far are dropped and
// the CPUs idle again.
void s2idle_loop(void)
{
	for (;;) {
		if (s2idle_ops && s2idle_ops->wake) {
			if (s2idle_ops->wake())
				break;
		} else if (pm_wakeup_pending()) {
			break;
		}
		clear_wakeup_reasons();
		s2idle_enter();
	}
}

// Enters the state once: the late and noirq phases, the platform's entry, and back.
// *wakeup says whether a wake-up event ended or prevented the sleep.
int suspend_enter(suspend_state_t state, bool *wakeup)
{
	int error, last_dev;
	error = platform_suspend_prepare(state);
	if (error)
		goto Platform_finish;
	error = dpm_suspend_late(PMSG_SUSPEND);
	if (error) {
		// Steps back one slot in the ring of failed devices to the latest entry. Adding
		// REC_FAILED_NUM first keeps the result from going negative: index 0 gives REC_FAILED_NUM
		// - 1.
		last_dev = (suspend_stats.last_failed_dev + REC_FAILED_NUM - 1) % REC_FAILED_NUM;
		pr_err("PM: late suspend of devices failed\n");
		log_suspend_abort_reason("late suspend of %s device failed", suspend_stats.failed_devs[last_dev]);
		goto Platform_finish;
	}
	error = platform_suspend_prepare_late(state);
	if (error)
		goto Devices_early_resume;
	error = dpm_suspend_noirq(PMSG_SUSPEND);
	if (error) {
		last_dev = (suspend_stats.last_failed_dev + REC_FAILED_NUM - 1) % REC_FAILED_NUM;
		pr_err("PM: noirq suspend of devices failed\n");
		log_suspend_abort_reason("noirq suspend of %s device failed", suspend_stats.failed_devs[last_dev]);
		goto Platform_early_resume;
	}
	error = platform_suspend_prepare_noirq(state);
	if (error)
		goto Platform_wake;
	if (state == PM_SUSPEND_TO_IDLE) {
		s2idle_loop();
		goto Platform_wake;
	}
	// Only the platform path takes the other CPUs down. System-core suspend and enter then run on
	// one CPU with interrupts off.
	error = freeze_secondary_cpus(0);
	if (error) {
		log_suspend_abort_reason("Disabling non-boot cpus failed");
		goto Enable_cpus;
	}
	local_irq_disable();
	system_state = SYSTEM_SUSPEND;
	error = syscore_suspend();
	if (!error) {
		// A pending wake-up has already recorded its sources as the abort reason.
		*wakeup = pm_wakeup_pending();
		if (*wakeup) {
			error = -EBUSY;
		} else {
			trace_suspend_resume("machine_suspend", state, true);
			error = suspend_ops->enter(state);
			trace_suspend_resume("machine_suspend", state, false);
		}
		// Skipped if syscore_suspend failed, but run after a pending wake-up or a failed enter.
		syscore_resume();
	}
	system_state = SYSTEM_RUNNING;
	local_irq_enable();
// The labels run from the deepest step outwards and fall through, so a failure joins at the level
// it reached. A successful sleep takes the same way back.
Enable_cpus:
	enable_nonboot_cpus();
Platform_wake:
	platform_resume_noirq(state);
	dpm_resume_noirq(PMSG_RESUME);
Platform_early_resume:
	platform_resume_early(state);
Devices_early_resume:
	dpm_resume_early(PMSG_RESUME);
Platform_finish:
	platform_resume_finish(state);
	return error;
}

int suspend_devices_and_platform(suspend_state_t state)
{
	int error;
	bool wakeup = false;
	if (state == PM_SUSPEND_TO_IDLE) {
		pm_suspend_target_state = state;
		pm_suspend_global_flags |= PM_SUSPEND_FLAG_NO_PLATFORM;
	} else if (!sleep_state_supported(state)) {
		return -ENOSYS;
	} else {
		pm_suspend_target_state = state;
	}
	error = platform_suspend_begin(state);
	if (error)
		goto Close;
	suspend_console();
	error = dpm_suspend_start(PMSG_SUSPEND);
	if (error) {
		pr_err("PM: Some devices failed to suspend, or early wake event detected\n");
		log_suspend_abort_reason("Some devices failed to suspend, or early wake event detected");
		goto Recover_platform;
	}
	// Suspend-to-idle comes back with error 0 and wakeup still false; it stops after one pass
	// because platform_suspend_again is false for it. The platform path repeats while its callback
	// asks for it and no wake-up is pending.
	do {
		error = suspend_enter(state, &wakeup);
	} while (!error && !wakeup && platform_suspend_again(state));
Resume_devices:
	dpm_resume_end(PMSG_RESUME);
	resume_console();
Close:
	platform_resume_end(state);
	pm_suspend_target_state = PM_SUSPEND_ON;
	return error;
Recover_platform:
	platform_recover(state);
	goto Resume_devices;
}

int suspend_prepare(suspend_state_t state)
{
	if (state != PM_SUSPEND_TO_IDLE && (!suspend_ops || !suspend_ops->enter))
		return -EPERM;
	// Counts the notifiers called, including the one that refused. If the second of three refuses,
	// it is 2, and the rollback reaches just the first.
	int nr_calls = 0;
	int error = __pm_notifier_call_chain(PM_SUSPEND_PREPARE, -1, &nr_calls);
	if (error) {
		// Only those told of the preparation hear of its end.
		__pm_notifier_call_chain(PM_POST_SUSPEND, nr_calls - 1, nullptr);
		return error;
	}
	trace_suspend_resume("freeze_processes", 0, true);
	error = freeze_processes();
	if (!error) {
		// If this fails, user tasks are already frozen and must be thawed here, since the caller
		// thaws only after a successful preparation.
		error = freeze_kernel_threads();
		if (error)
			thaw_processes();
	}
	trace_suspend_resume("freeze_processes", 0, false);
	if (!error)
		return 0;
	log_suspend_abort_reason("One or more tasks refusing to freeze");
	suspend_stats.failed_freeze++;
	dpm_save_failed_step(SUSPEND_FREEZE);
	pm_notify(PM_POST_SUSPEND);
	return error;
}

int suspend_transition(suspend_state_t state)
{
	if (state != PM_SUSPEND_TO_IDLE && !(suspend_ops && suspend_ops->valid && suspend_ops->valid(state)))
		return -EINVAL;
	// A holder of the system sleep lock makes the request fail rather than wait.
	if (!mutex_trylock(&system_transition_mutex))
		return -EBUSY;
	if (state == PM_SUSPEND_TO_IDLE) {
		unsigned long flags;
		raw_spin_lock_irqsave(&s2idle_lock, flags);
		s2idle_state = S2IDLE_STATE_NONE;
		raw_spin_unlock_irqrestore(&s2idle_lock, flags);
	}
	trace_suspend_resume("sync_filesystems", 0, true);
	ksys_sync_helper();
	trace_suspend_resume("sync_filesystems", 0, false);
	// Cleared per attempt, so a flag set by an earlier suspend-to-idle does not carry over into a
	// platform sleep.
	pm_suspend_global_flags = 0;
	int error = suspend_prepare(state);
	if (!error) {
		trace_suspend_resume("suspend_enter", state, true);
		// Keeps memory allocations from starting I/O while the devices that would serve it are
		// suspended.
		pm_restrict_gfp_mask();
		error = suspend_devices_and_platform(state);
		pm_restore_gfp_mask();
		trace_suspend_resume("suspend_enter", state, false);
		pm_wakeup_clear(0);
		thaw_processes();
		// Sent once tasks run again. A failed suspend_prepare has sent its own, so this branch is
		// skipped then.
		pm_notify(PM_POST_SUSPEND);
	}
	mutex_unlock(&system_transition_mutex);
	return error;
}

} // namespace

bool s2idle_entering(void) { return READ_ONCE(s2idle_state) == S2IDLE_STATE_ENTER; }

void s2idle_wake(void)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&s2idle_lock, flags);
	// Does nothing while no suspend-to-idle waits. Repeated calls before the sleeper runs leave
	// the state at WAKE.
	if (s2idle_state > S2IDLE_STATE_NONE) {
		s2idle_state = S2IDLE_STATE_WAKE;
		swake_up_one(&s2idle_wait_head);
	}
	raw_spin_unlock_irqrestore(&s2idle_lock, flags);
}
EXPORT_SYMBOL_GPL(s2idle_wake);

void s2idle_set_ops(const struct platform_s2idle_ops *ops)
{
	lock_system_sleep();
	s2idle_ops = ops;
	unlock_system_sleep();
}

// Labels are added but not removed here, so passing null withdraws the table and leaves them set.
// mem_sleep_default is read at this moment, so it has to be chosen beforehand.
void suspend_set_ops(const struct platform_suspend_ops *ops)
{
	lock_system_sleep();
	suspend_ops = ops;
	if (ops && ops->valid && ops->valid(PM_SUSPEND_STANDBY)) {
		mem_sleep_labels[PM_SUSPEND_STANDBY] = "shallow";
		state_labels[PM_SUSPEND_STANDBY] = "standby";
		if (mem_sleep_default == PM_SUSPEND_STANDBY)
			mem_sleep_current = PM_SUSPEND_STANDBY;
	}
	if (ops && ops->valid && ops->valid(PM_SUSPEND_MEM)) {
		mem_sleep_labels[PM_SUSPEND_MEM] = "deep";
		// Deep wins when it was named or nothing was, while shallow has to be named. With both
		// valid and no default, mem_sleep_current ends as PM_SUSPEND_MEM; with "s2idle" named,
		// neither test changes it.
		if (mem_sleep_default >= PM_SUSPEND_MEM)
			mem_sleep_current = PM_SUSPEND_MEM;
	}
	unlock_system_sleep();
}
EXPORT_SYMBOL_GPL(suspend_set_ops);

int suspend_valid_only_mem(suspend_state_t state) { return state == PM_SUSPEND_MEM; }
EXPORT_SYMBOL_GPL(suspend_valid_only_mem);

void pm_suspend_default_s2idle(void) { mem_sleep_current = PM_SUSPEND_TO_IDLE; }

int mem_sleep_default_setup(char *str)
{
	// Starts past PM_SUSPEND_ON, whose label is null and must not reach strcmp. An unknown word
	// leaves the default as it was.
	for (suspend_state_t state = PM_SUSPEND_TO_IDLE; state <= PM_SUSPEND_MEM; state++) {
		if (!strcmp(str, pm_labels[state])) {
			mem_sleep_default = state;
			break;
		}
	}
	return 1;
}
__setup("mem_sleep_default=", mem_sleep_default_setup);

int pm_suspend(suspend_state_t state)
{
	// Also keeps the pm_labels index in range. A request refused here is neither logged nor
	// counted in the statistics, unlike later failures.
	if (state <= PM_SUSPEND_ON || state >= PM_SUSPEND_MAX)
		return -EINVAL;
	pr_info("PM: suspend entry (%s)\n", pm_labels[state]);
	int error = suspend_transition(state);
	if (error) {
		suspend_stats.fail++;
		dpm_save_failed_errno(error);
	} else {
		suspend_stats.success++;
	}
	pr_info("PM: suspend exit\n");
	return error;
}
EXPORT_SYMBOL(pm_suspend);
