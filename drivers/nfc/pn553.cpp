// The NXP NFC controller on I2C with the PN8xT power model: NCI frames between the NFC
// service and the chip through the node "pn553", the chip's power (VEN), firmware-download and
// eSE-supply pins, and the arbitration of the embedded secure element between the
// controller's wired link and the eSE's SPI driver, which needs the service's cooperation:
// the driver signals it and waits for its reply ioctl.
#include <ombri/nfc/pn8xt.h>
#include <uapi/ombri/pn553.h>

#include <ombri/delay.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <uapi/ombri/fcntl.h>
#include <ombri/gpio.h>
#include <ombri/i2c.h>
#include <ombri/init.h>
#include <ombri/interrupt.h>
#include <ombri/jiffies.h>
#include <ombri/kdev_t.h>
#include <ombri/of.h>
#include <ombri/of_gpio.h>
#include <ombri/pid.h>
#include <ombri/pm_wakeup.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/signal.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/uaccess.h>

namespace {

// The one probed controller, which the eSE driver's open links its record to.
DEFINE_MUTEX(pn8xt_nfcc_lock);
// Read and written under the mutex above. The first controller to finish probing fills it and its
// removal clears it; a second one still gets its own node but is not entered here while the first
// stays.
struct nfc_dev *pn8xt_nfcc;

// ---- The eSE state word. ----

u32 ese_state(struct pn8xt_dev *p) { return __atomic_load_n(&p->ese_state, __ATOMIC_RELAXED); }

// True when at least one of the given flags is set, not when all of them are.
bool ese_has(struct pn8xt_dev *p, u32 flags) { return ese_state(p) & flags; }

// Setting a flag: an IDLE state becomes the flag alone, any other gets it added.
void ese_set(struct pn8xt_dev *p, u32 flag)
{
	// The lock covers the read and the write together: two callers changing different flags at
	// once would otherwise lose one. Readers take no lock, which is why the store is atomic.
	mutex_lock(&p->state_lock);
	u32 s = p->ese_state;
	__atomic_store_n(&p->ese_state, s == ESE_ST_IDLE ? flag : s | flag, __ATOMIC_RELAXED);
	mutex_unlock(&p->state_lock);
}

// Clearing a flag: a state left with none is IDLE.
void ese_clear(struct pn8xt_dev *p, u32 flag)
{
	mutex_lock(&p->state_lock);
	u32 s = p->ese_state & ~flag;
	// Taking SPI out of SPI | WIRED leaves WIRED; taking WIRED out of that leaves nothing, and
	// IDLE is stored in place of 0.
	__atomic_store_n(&p->ese_state, s ? s : ESE_ST_IDLE, __ATOMIC_RELAXED);
	mutex_unlock(&p->state_lock);
}

// ---- Pins. ----

void ven_set(struct nfc_dev *nfc, int v) { gpio_set_value((unsigned int)nfc->ven_gpio, v); }
int ven_get(struct nfc_dev *nfc) { return gpio_get_value((unsigned int)nfc->ven_gpio); }

// The supply line is optional. Without it setting does nothing and ese_pwr_get reads 0, as if the
// supply were off.
void ese_pwr_set(struct nfc_dev *nfc, int v)
{
	if (gpio_is_valid(nfc->ese_pwr_gpio))
		gpio_set_value((unsigned int)nfc->ese_pwr_gpio, v);
}
int ese_pwr_get(struct nfc_dev *nfc)
{
	return gpio_is_valid(nfc->ese_pwr_gpio) ? gpio_get_value((unsigned int)nfc->ese_pwr_gpio) : 0;
}

// The download line, when the board has one (its number is not 0).
bool has_firm(struct nfc_dev *nfc) { return nfc->firm_gpio != 0; }
void firm_set(struct nfc_dev *nfc, int v) { gpio_set_value((unsigned int)nfc->firm_gpio, v); }

// ---- The interrupt line. ----

void nfc_disable_irq(struct nfc_dev *nfc)
{
	unsigned long flags;
	spin_lock_irqsave(&nfc->irq_enabled_lock, flags);
	if (nfc->irq_enabled) {
		// The variant that does not wait is needed: the handler takes this same spinlock, and
		// waiting for it to finish while holding the lock would deadlock.
		disable_irq_nosync((unsigned int)nfc->client->irq);
		nfc->irq_enabled = false;
	}
	spin_unlock_irqrestore(&nfc->irq_enabled_lock, flags);
}

void nfc_enable_irq(struct nfc_dev *nfc)
{
	unsigned long flags;
	spin_lock_irqsave(&nfc->irq_enabled_lock, flags);
	if (!nfc->irq_enabled) {
		nfc->irq_enabled = true;
		enable_irq((unsigned int)nfc->client->irq);
	}
	spin_unlock_irqrestore(&nfc->irq_enabled_lock, flags);
}

// The interrupt is level-triggered and the chip holds the line high until its frame is read. The
// handler therefore masks the interrupt, or it would fire again at once. The cleared irq_enabled
// is also the condition the reader sleeps on; nfc_dev_read unmasks the line when it next has to
// wait.
irqreturn_t nfc_dev_irq_handler(int, void *dev_id)
{
	struct nfc_dev *nfc = (struct nfc_dev *)dev_id;
	unsigned long flags;
	spin_lock_irqsave(&nfc->irq_enabled_lock, flags);
	if (nfc->irq_enabled) {
		disable_irq_nosync((unsigned int)nfc->client->irq);
		nfc->irq_enabled = false;
	}
	nfc->irq_count++;
	spin_unlock_irqrestore(&nfc->irq_enabled_lock, flags);
	wake_up(&nfc->read_wq);
	return IRQ_HANDLED;
}

// ---- The NFC service. ----

struct pid *service_get(struct pn8xt_dev *p)
{
	mutex_lock(&p->state_lock);
	struct pid *pid = get_pid(p->service_pid);
	mutex_unlock(&p->state_lock);
	return pid;
}

bool service_registered(struct pn8xt_dev *p)
{
	return __atomic_load_n(&p->service_pid, __ATOMIC_RELAXED) != nullptr;
}

// Signals the request value to the service: 0 when it was sent or no service is
// registered, -1 when the service's task is gone or the delivery failed.
int signal_handler(u32 value, struct pn8xt_dev *p)
{
	struct pid *pid = service_get(p);
	if (!pid) {
		pr_err("%s: invalid nfc service pid %ld\n", __func__, 0L);
		return 0;
	}
	kernel_siginfo_t sinfo;
	clear_siginfo(&sinfo);
	// The request travels in si_int of a queued signal, so the service reads from the signal
	// itself which flags are meant.
	sinfo.si_signo = NFC_SERVICE_SIGNAL;
	sinfo.si_code = SI_QUEUE;
	sinfo.si_int = (int)value;
	// The task reference taken here outlives the pid, which can be released right away; the task
	// is released after delivery.
	struct task_struct *task = get_pid_task(pid, PIDTYPE_PID);
	put_pid(pid);
	if (!task) {
		pr_err("%s: finding task from PID failed\n", __func__);
		return -1;
	}
	pr_info("%s: %s\n", __func__, task->comm);
	int sigret = force_sig_info_to_task(&sinfo, task);
	put_task_struct(task);
	if (sigret < 0) {
		pr_err("%s: send_sig_info failed, sigret %d\n", __func__, sigret);
		return -1;
	}
	return 0;
}

// A request the service must answer: 0 when it did with success (or no service is
// registered), -1 when it failed or did not answer within 4.5 s.
int trigger_onoff(struct pn8xt_dev *p, u32 value)
{
	if (!service_registered(p)) {
		pr_err("%s:Invalid nfc service_pid %ld\n", __func__, 0L);
		return 0;
	}
	// A value with either SVDD flag is answered through NFCC_IOC_SVDD_DONE, any other through
	// NFCC_IOC_DWP_DONE. So ESE_ST_SPI_END | ESE_ST_SVDD_SYNC_START waits on svdd_sema, and a
	// plain ESE_ST_SPI on dwp_sema.
	struct semaphore *sema =
		value & (ESE_ST_SVDD_SYNC_START | ESE_ST_SVDD_SYNC_END) ? &p->svdd_sema : &p->dwp_sema;
	// Must come before the signal: it throws away a late answer to an earlier request that timed
	// out, which would otherwise end this wait at once.
	sema_init(sema, 0);
	if (!signal_handler(value, p)) {
		// The timeout is in jiffies: 1125 at 250 ticks a second are the 4.5 s.
		if (down_timeout(sema, 1125)) {
			pr_err("%s: protection: Timeout", __func__);
			return -1;
		}
		// The ioctl that answers on dwp_sema resets spi_on_sema right after posting. This pause
		// gives it time to do so before the SPI power-on posts spi_on_sema; an earlier post would
		// be wiped out and the service would wait for its full timeout.
		msleep(10);
	}
	return __atomic_load_n(&p->service_reply, __ATOMIC_RELAXED) ? -1 : 0;
}

// ---- Requests. ----

bool secure_session(struct pn8xt_dev *p) { return __atomic_load_n(&p->secure_timer_active, __ATOMIC_RELAXED); }

// VEN has two holders, nfc_ven_on for this side and spi_ven_on for the SPI side, and goes low when
// neither needs it. A running secure session also keeps it up. Under power scheme 3 it follows the
// NFC side alone, so the other holders are ignored.
long pn8xt_nfc_pwr(struct nfc_dev *nfc, unsigned long arg)
{
	struct pn8xt_dev *p = nfc->platform;
	bool scheme3 = p->pwr_scheme == 3;
	switch (arg) {
	case NFC_PWR_OFF:
		if (has_firm(nfc)) {
			if (!ese_has(p, ESE_ST_WIRED | ESE_ST_SPI | ESE_ST_SPI_PRIO))
				ese_set(p, ESE_ST_IDLE);
			firm_set(nfc, 0);
		}
		p->nfc_ven_on = false;
		// With the SPI side still holding VEN, this request just records that the NFC side let go;
		// spi_off_ven lowers the pin later.
		if ((!p->spi_ven_on && !secure_session(p)) || scheme3)
			ven_set(nfc, 0);
		return 0;
	case NFC_PWR_ON:
		if (has_firm(nfc)) {
			if (!ese_has(p, ESE_ST_WIRED | ESE_ST_SPI | ESE_ST_SPI_PRIO))
				ese_set(p, ESE_ST_IDLE);
			if (ese_has(p, ESE_ST_NFC_DWNLD))
				ese_clear(p, ESE_ST_NFC_DWNLD);
			firm_set(nfc, 0);
		}
		p->nfc_ven_on = true;
		// When the SPI side holds VEN the pin is already high and is left alone.
		if (!p->spi_ven_on || scheme3)
			ven_set(nfc, 1);
		return 0;
	case NFC_PWR_FW_DWNLD:
		if (ese_has(p, ESE_ST_SPI | ESE_ST_SPI_PRIO) && !scheme3) {
			pr_err("%s NFCC should not be allowed to reset/FW download \n", __func__);
			return -EBUSY;
		}
		p->nfc_ven_on = true;
		if ((!p->spi_ven_on && !secure_session(p)) || scheme3) {
			ven_set(nfc, 1);
			msleep(10);
			if (has_firm(nfc)) {
				ese_set(p, ESE_ST_NFC_DWNLD);
				// The download line goes high before VEN is pulsed low and high, so that the chip
				// starts up again with the line already set. Swapping the two would restart it
				// with the line low.
				firm_set(nfc, 1);
			}
			msleep(10);
			ven_set(nfc, 0);
			msleep(10);
			ven_set(nfc, 1);
			msleep(10);
		}
		return 0;
	case NFC_PWR_ESE_RESET:
		// Moves no pin: it drops the wired session from the state word, and is refused while the
		// SPI side has a session.
		if (ese_has(p, ESE_ST_SPI | ESE_ST_SPI_PRIO))
			return -EPERM;
		if (ese_has(p, ESE_ST_WIRED))
			ese_clear(p, ESE_ST_WIRED);
		return 0;
	case NFC_PWR_DWNLD_MODE:
		if (has_firm(nfc)) {
			// Raises the download line without the VEN pulse that NFC_PWR_FW_DWNLD makes.
			ese_set(p, ESE_ST_NFC_DWNLD);
			firm_set(nfc, 1);
			msleep(10);
		}
		return 0;
	default:
		pr_err("%s bad arg %lu\n", __func__, arg);
		return -EINVAL;
	}
}

long set_wired_access(struct nfc_dev *nfc, unsigned long arg)
{
	struct pn8xt_dev *p = nfc->platform;
	switch (arg) {
	case WIRED_ACCESS_DISABLE:
		if (!ese_has(p, ESE_ST_WIRED)) {
			pr_err("%s: failed, cur_state = %x\n", __func__, ese_state(p));
			return -EPERM;
		}
		ese_clear(p, ESE_ST_WIRED);
		return 0;
	case WIRED_ACCESS_ENABLE:
		if (!ese_state(p)) {
			pr_err("%s: enabling failed \n", __func__);
			return -EBUSY;
		}
		ese_set(p, ESE_ST_WIRED);
		// A priority session on SPI was there first, so the service is told of it at once. The
		// signal is not waited for, since the service may be the very caller of this ioctl.
		if (ese_has(p, ESE_ST_SPI_PRIO))
			signal_handler(ESE_ST_SPI_PRIO, p);
		return 0;
	case 2:
	case 3:
		return 0;
	case WIRED_ACCESS_RELEASE_LOCK:
		// Gives back what NFCC_IOC_ESE_LOCK took. It must be paired with a successful lock: an
		// extra release raises the count above 1 and lets two holders in.
		up(&p->ese_access_sema);
		return 0;
	case WIRED_ACCESS_ESE_PWR_HIGH:
		ese_pwr_set(nfc, 1);
		if (ese_pwr_get(nfc))
			pr_info("%s: ese_pwr gpio is enabled\n", __func__);
		return 0;
	case WIRED_ACCESS_ESE_PWR_LOW:
		ese_pwr_set(nfc, 0);
		pr_info("%s: ese_pwr gpio set to low\n", __func__);
		return 0;
	default:
		pr_err("%s bad arg %lu\n", __func__, arg);
		return -EBADRQC;
	}
}

// The last steps of every SPI off: VEN goes down unless another holder keeps it.
long spi_off_ven(struct nfc_dev *nfc)
{
	struct pn8xt_dev *p = nfc->platform;
	p->spi_ven_on = false;
	if (p->nfc_ven_on || p->pwr_scheme == 3 || secure_session(p))
		return 0;
	ven_set(nfc, 0);
	msleep(10);
	return 0;
}

// Ends an SPI session of either sort. A priority session takes the first branch and is asked for
// by its own flag; a normal one must have ESE_ST_SPI or a failed attempt on record. With sync set,
// the service is told before the supply changes and again after it.
long spi_off(struct nfc_dev *nfc, bool sync)
{
	struct pn8xt_dev *p = nfc->platform;
	bool scheme2 = p->pwr_scheme == 2;
	if (ese_has(p, ESE_ST_SPI_PRIO)) {
		ese_clear(p, ESE_ST_SPI_PRIO);
		// Sampled once, so that the choice of message and the later choice about the supply agree
		// even if the wired session changes in between.
		bool wired = ese_has(p, ESE_ST_WIRED);
		if (!ese_has(p, ESE_ST_JCOP_DWNLD)) {
			// With no wired session one combined request ends the priority session and opens the
			// supply change, and the answer is awaited. With one, the service is just notified,
			// because the supply stays on for it.
			if (!wired)
				trigger_onoff(p, ESE_ST_SPI_PRIO_END | ESE_ST_SVDD_SYNC_START);
			else
				signal_handler(ESE_ST_SPI_PRIO_END, p);
		} else if (!wired) {
			trigger_onoff(p, ESE_ST_SVDD_SYNC_START);
		}
		p->spi_ven_on = false;
		if (p->pwr_scheme == 3)
			return 0;
		// A secure session gets 25 to 30 ms in which it may run out; the test is then made again
		// before the supply is touched.
		if (secure_session(p))
			usleep_range(25000, 30000);
		if (!wired && !secure_session(p)) {
			ese_pwr_set(nfc, 0);
			usleep_range(2500, 3000);
			trigger_onoff(p, ESE_ST_SVDD_SYNC_END);
		}
		return spi_off_ven(nfc);
	}

	if (!ese_has(p, ESE_ST_SPI | ESE_ST_SPI_FAILED)) {
		pr_err("%s:failed, cur_state = %x\n", __func__, ese_state(p));
		return -EPERM;
	}
	if (!ese_has(p, ESE_ST_WIRED | ESE_ST_JCOP_DWNLD) && scheme2) {
		// A session of the SPI side alone.
		if (sync && trigger_onoff(p, ESE_ST_SPI_END | ESE_ST_SVDD_SYNC_START)) {
			// The supply is still on at this point. The failed flag records that, lets a later off
			// request past the check above, and lets ESE_SPI_ON try again.
			ese_set(p, ESE_ST_SPI_FAILED);
			return -EPERM;
		}
		if (secure_session(p)) {
			usleep_range(25000, 30000);
			if (secure_session(p))
				return spi_off_ven(nfc);
		}
		ese_pwr_set(nfc, 0);
		usleep_range(2500, 3000);
	} else {
		if (sync) {
			if (!ese_has(p, ESE_ST_JCOP_DWNLD)) {
				if (scheme2) {
					if (trigger_onoff(p, ESE_ST_SPI_END | ESE_ST_SVDD_SYNC_START)) {
						ese_set(p, ESE_ST_SPI_FAILED);
						return -EPERM;
					}
				} else {
					signal_handler(ESE_ST_SPI_END, p);
				}
			} else if (scheme2) {
				trigger_onoff(p, ESE_ST_SVDD_SYNC_START);
			}
		}
		if (!scheme2)
			return spi_off_ven(nfc);
		ese_pwr_set(nfc, 0);
	}
	if (ese_has(p, ESE_ST_SPI_FAILED))
		ese_clear(p, ESE_ST_SPI_FAILED);
	if (ese_has(p, ESE_ST_SPI))
		ese_clear(p, ESE_ST_SPI);
	if (sync)
		trigger_onoff(p, ESE_ST_SVDD_SYNC_END);
	return spi_off_ven(nfc);
}

// VEN up for the SPI side, unless the NFC side holds it already.
void spi_ven_up(struct nfc_dev *nfc)
{
	if (!nfc->platform->nfc_ven_on) {
		ven_set(nfc, 1);
		msleep(10);
	}
}

long pn8xt_ese_pwr(struct nfc_dev *nfc, unsigned long arg)
{
	struct pn8xt_dev *p = nfc->platform;
	// The argument carries an operation in the bits of ESE_SPI_OP_MASK and, beside it, a flag that
	// skips the talk with the service.
	bool sync = !(arg & ESE_SPI_NO_SYNC);
	bool scheme3 = p->pwr_scheme == 3;
	switch (arg & ESE_SPI_OP_MASK) {
	case ESE_SPI_OFF:
		return spi_off(nfc, sync);
	case ESE_SPI_ON:
		pr_err("%s: power on ese\n", __func__);
		// A repeated request succeeds if both the supply and VEN really read high. After a failed
		// attempt this check is passed over, so that the whole sequence runs again.
		if (ese_has(p, ESE_ST_SPI | ESE_ST_SPI_PRIO) && !ese_has(p, ESE_ST_SPI_FAILED)) {
			if (ese_pwr_get(nfc) && ven_get(nfc))
				return 0;
			pr_info("%s : PN61_SET_SPI_PWR -  power on ese failed \n", __func__);
			return -EBUSY;
		}
		// The service is asked before any pin moves, so a refusal or a timeout leaves the power as
		// it was.
		if (sync && !ese_has(p, ESE_ST_JCOP_DWNLD) && trigger_onoff(p, ESE_ST_SPI)) {
			ese_set(p, ESE_ST_SPI_FAILED);
			return -EPERM;
		}
		p->spi_ven_on = true;
		if (!scheme3) {
			spi_ven_up(nfc);
			ese_pwr_set(nfc, 1);
			usleep_range(10000, 12000);
		}
		if (ese_has(p, ESE_ST_SPI_FAILED))
			ese_clear(p, ESE_ST_SPI_FAILED);
		ese_set(p, ESE_ST_SPI);
		// Wakes the service, which after answering waits in NFCC_IOC_DWP_DONE for the SPI side to
		// be up. Without a registered service nobody waits, and the post is left out.
		if (service_registered(p))
			up(&p->spi_on_sema);
		return 0;
	case ESE_SPI_RESET:
		if (!ese_has(p, ESE_ST_SPI | ESE_ST_SPI_PRIO | ESE_ST_IDLE)) {
			pr_err("%s : PN61_SET_SPI_PWR - reset  failed \n", __func__);
			return -EBUSY;
		}
		if (!p->spi_ven_on) {
			p->spi_ven_on = true;
			if (!scheme3)
				spi_ven_up(nfc);
		}
		// Scheme 3 does not switch the supply from here, and a secure session must not lose it, so
		// both end without a power cycle.
		if (scheme3 || secure_session(p))
			return 0;
		trigger_onoff(p, ESE_ST_SVDD_SYNC_START);
		// The supply drop is bracketed by two requests, so the service knows when the element is
		// about to lose power and when the cut is done.
		ese_pwr_set(nfc, 0);
		trigger_onoff(p, ESE_ST_SVDD_SYNC_END);
		msleep(10);
		if (!ese_pwr_get(nfc)) {
			ese_pwr_set(nfc, 1);
			// A reset asked for in the idle state thus ends with an SPI session open, which has to
			// be closed by ESE_SPI_OFF.
			ese_set(p, ESE_ST_SPI);
		}
		msleep(10);
		return 0;
	case ESE_SPI_PRIO_START:
		if (ese_has(p, ESE_ST_SPI | ESE_ST_SPI_PRIO)) {
			pr_err("%s : Prio Session Start power on ese failed \n", __func__);
			return -EBUSY;
		}
		// Entered in the state before the service is asked, so that a state query made while it
		// prepares its answer already shows the priority session.
		ese_set(p, ESE_ST_SPI_PRIO);
		if (ese_has(p, ESE_ST_WIRED))
			trigger_onoff(p, ESE_ST_SPI_PRIO);
		p->spi_ven_on = true;
		if (!scheme3) {
			spi_ven_up(nfc);
			ese_pwr_set(nfc, 1);
			usleep_range(10000, 12000);
		}
		return 0;
	case ESE_SPI_PRIO_END:
		if (!ese_has(p, ESE_ST_SPI_PRIO)) {
			pr_err("%s : PN61_SET_SPI_PWR -  Prio Session End failed \n", __func__);
			return -EBADRQC;
		}
		pr_info("%s : PN61_SET_SPI_PWR - Prio Session Ending...\n", __func__);
		// Only the priority ends, not the session: PRIO becomes IDLE and then SPI, and the power
		// stays on until ESE_SPI_OFF.
		ese_clear(p, ESE_ST_SPI_PRIO);
		ese_set(p, ESE_ST_SPI);
		if (ese_has(p, ESE_ST_WIRED))
			signal_handler(ESE_ST_SPI_PRIO_END, p);
		return 0;
	case ESE_SPI_RELEASE_LOCK:
		up(&p->ese_access_sema);
		return 0;
	default:
		pr_err("%s bad ese pwr arg %lu\n", __func__, arg);
		return -EBADRQC;
	}
}

long set_jcop_download_state(struct nfc_dev *nfc, unsigned long arg)
{
	struct pn8xt_dev *p = nfc->platform;
	switch (arg) {
	case JCOP_DWNLD_INIT:
		// A registered service is told to begin and the state stays as it is. With no service the
		// request falls through and marks the download directly.
		if (service_registered(p)) {
			struct pid *pid = service_get(p);
			pr_err("%s:nfc service pid %ld", __func__, (long)pid_vnr(pid));
			put_pid(pid);
			signal_handler(JCOP_DWNLD_INIT, p);
			return 0;
		}
		[[fallthrough]];
	case JCOP_DWNLD_START:
		if (ese_has(p, ESE_ST_JCOP_DWNLD))
			return -EINVAL;
		ese_set(p, ESE_ST_JCOP_DWNLD);
		return 0;
	case JCOP_SPI_DWNLD_COMPLETE:
		// The service hears of the end from the SPI side, with the value it would itself use; both
		// endings then clear the flag.
		signal_handler(JCOP_DWP_DWNLD_COMPLETE, p);
		[[fallthrough]];
	case JCOP_DWP_DWNLD_COMPLETE:
		ese_clear(p, ESE_ST_JCOP_DWNLD);
		return 0;
	default:
		pr_err("%s: bad ese pwr arg %lu\n", __func__, arg);
		return -EBADRQC;
	}
}

void secure_timer_stop(struct pn8xt_dev *p) { del_timer_sync(&p->secure_timer); }

long secure_timer_operation(struct nfc_dev *nfc, unsigned long arg)
{
	struct pn8xt_dev *p = nfc->platform;
	if (p->pwr_scheme != 2) {
		pr_info("%s: timer session not applicable\n", __func__);
		return -EINVAL;
	}
	// del_timer_sync also waits for a callback in progress. Stopping first makes a new length
	// replace the old one: 5000 ms followed by 2000 ms ends 2 s after the second call.
	secure_timer_stop(p);
	long ret = -EINVAL;
	if (arg) {
		// mod_timer reports whether the timer was pending; arming it cannot fail here.
		mod_timer(&p->secure_timer, jiffies + msecs_to_jiffies((unsigned int)arg));
		__atomic_store_n(&p->secure_timer_active, 1u, __ATOMIC_RELAXED);
		ese_set(p, ESE_ST_SECURE_MODE);
		return 0;
	}
	__atomic_store_n(&p->secure_timer_active, 0u, __ATOMIC_RELAXED);
	ese_clear(p, ESE_ST_SECURE_MODE);
	return ret;
}

// Timer callbacks must not sleep, while ending the session waits on a semaphore and pauses between
// pins, so the work is passed to a queue.
void secure_timer_callback(struct timer_list *t)
{
	struct pn8xt_dev *p = from_timer(p, t, secure_timer);
	queue_work(p->secure_wq, &p->secure_work);
}

void secure_timer_workqueue(struct work_struct *work)
{
	struct pn8xt_dev *p = container_of(work, struct pn8xt_dev, secure_work);
	struct nfc_dev *nfc = p->nfc;
	bool locked = !down_timeout(&p->ese_access_sema, msecs_to_jiffies(200));
	if (!locked)
		pr_err("get_ese_lock: timeout cur_state = %d\n", (int)ese_state(p));
	ese_clear(p, ESE_ST_SECURE_MODE);
	// An SPI session still needs the element, so its power stays on. Otherwise the supply goes
	// first, and VEN follows just when no service is registered.
	if (!ese_has(p, ESE_ST_SPI | ESE_ST_SPI_PRIO)) {
		ese_pwr_set(nfc, 0);
		usleep_range(2500, 3000);
		if (!service_registered(p))
			ven_set(nfc, 0);
	}
	// Cleared after the pins have moved: until then secure_session still reports true, and an SPI
	// off running meanwhile leaves VEN alone.
	__atomic_store_n(&p->secure_timer_active, 0u, __ATOMIC_RELAXED);
	up(&p->ese_access_sema);
}

// A counting semaphore of 1 serves as the lock, because it may be released from a different thread
// or through the other node, which a mutex forbids. The timeout is in milliseconds; 0 tries once
// without waiting.
long get_ese_lock(struct pn8xt_dev *p, unsigned long timeout_ms)
{
	if (down_timeout(&p->ese_access_sema, (long)msecs_to_jiffies((unsigned int)timeout_ms))) {
		printk("get_ese_lock: timeout cur_state = %d\n", (int)ese_state(p));
		return -EBUSY;
	}
	return 0;
}

// The requests the eSE driver shares with the NFC node.
long pn8xt_nfc_ese_ioctl(struct nfc_dev *nfc, unsigned int cmd, unsigned long arg)
{
	struct pn8xt_dev *p = nfc->platform;
	switch (cmd) {
	case PN61_SET_SPI_PWR:
		return pn8xt_ese_pwr(nfc, arg);
	case NFCC_IOC_GET_ESE_STATE:
		// A state the caller never received must not look read.
		if (put_user(ese_state(p), (u32 __user *)arg))
			return -EFAULT;
		return 0;
	case NFCC_IOC_ESE_LOCK:
		return get_ese_lock(p, arg);
	case NFCC_IOC_PWR_SCHEME:
		// Only 2 and 3 are stored; the power paths compare against these two values.
		if (arg == 2 || arg == 3)
			p->pwr_scheme = (u32)arg;
		else
			pr_err("%s : The power scheme is invalid,\n", __func__);
		return 0;
	case NFCC_IOC_JCOP_DWNLD:
		return set_jcop_download_state(nfc, arg);
	case NFCC_IOC_SECURE_TIMER:
		return secure_timer_operation(nfc, arg);
	default:
		pr_err("%s bad ioctl %u\n", __func__, cmd);
		return -EINVAL;
	}
}

long pn8xt_nfc_ioctl(struct nfc_dev *nfc, unsigned int cmd, unsigned long arg)
{
	struct pn8xt_dev *p = nfc->platform;
	if (!p) {
		pr_err("%s: pn8xt_dev doesn't exist anymore\n", __func__);
		return -ENODEV;
	}
	switch (cmd) {
	case NFCC_IOC_NFC_PWR:
		return pn8xt_nfc_pwr(nfc, arg);
	case NFCC_IOC_WIRED_ACCESS:
		return set_wired_access(nfc, arg);
	case NFCC_IOC_SERVICE_PID: {
		// A process can register nobody but itself: the number must be its own thread-group id as
		// seen in its own pid namespace.
		if ((long)arg != (long)task_tgid_vnr(current))
			return -EPERM;
		struct pid *pid = get_task_pid(current->group_leader, PIDTYPE_PID);
		mutex_lock(&p->state_lock);
		struct pid *old = p->service_pid;
		__atomic_store_n(&p->service_pid, pid, __ATOMIC_RELAXED);
		mutex_unlock(&p->state_lock);
		// The reference of the replaced service is dropped after the swap, when service_get can no
		// longer hand that pid out.
		put_pid(old);
		return 0;
	}
	case NFCC_IOC_SVDD_DONE:
		// Stored before the semaphore is posted, so that the trigger_onoff it wakes reads this
		// answer.
		__atomic_store_n(&p->service_reply, (long)arg, __ATOMIC_RELAXED);
		up(&p->svdd_sema);
		return 0;
	case NFCC_IOC_DWP_DONE:
		__atomic_store_n(&p->service_reply, (long)arg, __ATOMIC_RELAXED);
		up(&p->dwp_sema);
		sema_init(&p->spi_on_sema, 0);
		// 125 jiffies are half a second at 250 ticks a second. The service is held here so that it
		// goes on after the SPI side has powered the element.
		if (down_timeout(&p->spi_on_sema, 125)) {
			// The SPI side did not come up in time; the service goes on either way.
		}
		return 0;
	default: {
		long ret = pn8xt_nfc_ese_ioctl(nfc, cmd, arg);
		if (ret)
			pr_err("%s bad ioctl %u\n", __func__, cmd);
		return ret;
	}
	}
}

// ---- The character device. ----

struct nfc_dev *nfc_of_file(struct file *filp)
{
	// Valid in open alone, while private_data still holds the miscdevice; open then stores the
	// record there for the other operations.
	return container_of((struct miscdevice *)filp->private_data, struct nfc_dev, nfc_device);
}

int nfc_dev_open(struct inode *inode, struct file *filp)
{
	struct nfc_dev *nfc = nfc_of_file(filp);
	filp->private_data = nfc;
	pr_info("%s: %d,%d\n", __func__, (int)MAJOR(inode->i_rdev), (int)MINOR(inode->i_rdev));
	return 0;
}

// Returns one frame of at most PN553_MAX_FRAME bytes. The interrupt pin being high means that the
// chip has a frame ready, in which case the wait is skipped; read_mutex keeps two readers from
// sharing one frame.
ssize_t nfc_dev_read(struct file *filp, char __user *buf, size_t count, loff_t *)
{
	struct nfc_dev *nfc = (struct nfc_dev *)filp->private_data;
	if (!nfc)
		return -ENODEV;
	if (count > PN553_MAX_FRAME)
		count = PN553_MAX_FRAME;
	char tmp[PN553_MAX_FRAME];
	memset(tmp, 0, sizeof(tmp));

	mutex_lock(&nfc->read_mutex);
	if (!gpio_get_value((unsigned int)nfc->irq_gpio)) {
		if (filp->f_flags & O_NONBLOCK) {
			pr_err(":f_flags has O_NONBLOCK. EAGAIN\n");
			mutex_unlock(&nfc->read_mutex);
			return -EAGAIN;
		}
		for (;;) {
			nfc_enable_irq(nfc);
			// Looked at again after the interrupt is enabled. A frame that comes between this test
			// and the sleep raises the interrupt, and the handler's cleared irq_enabled keeps the
			// reader from sleeping through it.
			if (!gpio_get_value((unsigned int)nfc->irq_gpio)) {
				int ret = wait_event_interruptible(nfc->read_wq, !nfc->irq_enabled);
				if (ret) {
					mutex_unlock(&nfc->read_mutex);
					return ret;
				}
			}
			nfc_disable_irq(nfc);
			// A wake-up with the pin low brought no frame, so the loop arms the interrupt again.
			if (gpio_get_value((unsigned int)nfc->irq_gpio))
				break;
			pr_warn("%s: spurious interrupt detected\n", __func__);
		}
	}
	int ret = i2c_master_recv(nfc->client, tmp, (int)count);
	mutex_unlock(&nfc->read_mutex);
	udelay(1000);
	if (ret < 0) {
		pr_err("%s: i2c_master_recv returned %d\n", __func__, ret);
		return ret;
	}
	if ((size_t)ret > count) {
		pr_err("%s: received too many bytes from i2c (%d)\n", __func__, ret);
		return -EIO;
	}
	if (copy_to_user(buf, tmp, (unsigned long)ret)) {
		pr_warn("%s : failed to copy to user space\n", __func__);
		return -EFAULT;
	}
	return ret;
}

ssize_t nfc_dev_write(struct file *filp, const char __user *buf, size_t count, loff_t *)
{
	struct nfc_dev *nfc = (struct nfc_dev *)filp->private_data;
	if (!nfc)
		return -ENODEV;
	if (count > PN553_MAX_FRAME)
		count = PN553_MAX_FRAME;
	char tmp[PN553_MAX_FRAME];
	if (copy_from_user(tmp, buf, count)) {
		pr_err("%s : failed to copy from user space\n", __func__);
		return -EFAULT;
	}
	int ret = i2c_master_send(nfc->client, tmp, (int)count);
	// A partial transfer counts as a failure, so a caller gets either the full count, after the
	// cut to PN553_MAX_FRAME, or an error.
	if (ret != (int)count) {
		pr_err("%s: i2c_master_send returned %d\n", __func__, ret);
		ret = -EIO;
	}
	udelay(1000);
	return ret;
}

long nfc_dev_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	struct nfc_dev *nfc = (struct nfc_dev *)filp->private_data;
	long ret = pn8xt_nfc_ioctl(nfc, cmd, arg);
	if (ret)
		pr_err("%s: ioctl: cmd = %u, arg = %lu\n", __func__, cmd, arg);
	return ret;
}

const struct file_operations nfc_dev_fops = {
	.llseek = no_llseek,
	.read = nfc_dev_read,
	.write = nfc_dev_write,
	.unlocked_ioctl = nfc_dev_ioctl,
	.open = nfc_dev_open,
};

// ---- Probe and remove. ----

struct nfc_platform_data {
	int irq_gpio, ven_gpio, firm_gpio, ese_pwr_gpio;
};

int nfc_parse_dt(struct device *dev, struct nfc_platform_data *pdata)
{
	struct device_node *np = dev->of_node;
	pdata->irq_gpio = of_get_named_gpio_flags(np, "nxp,pn544-irq", 0, nullptr);
	pdata->ven_gpio = of_get_named_gpio_flags(np, "nxp,pn544-ven", 0, nullptr);
	pdata->firm_gpio = of_get_named_gpio_flags(np, "nxp,pn544-fw-dwnld", 0, nullptr);
	pdata->ese_pwr_gpio = of_get_named_gpio_flags(np, "nxp,pn544-ese-pwr", 0, nullptr);
	// The supply line may be missing, and all kinds of bad number become -EINVAL here; the other
	// three lines are required.
	if (!gpio_is_valid(pdata->ese_pwr_gpio))
		pdata->ese_pwr_gpio = -EINVAL;
	pr_info("%s: %d, %d, %d, %d, error:%d\n", __func__, pdata->irq_gpio, pdata->ven_gpio, pdata->firm_gpio,
		pdata->ese_pwr_gpio, 0);
	if (!gpio_is_valid(pdata->irq_gpio) || !gpio_is_valid(pdata->ven_gpio) || !gpio_is_valid(pdata->firm_gpio))
		return -EINVAL;
	return 0;
}

int pn8xt_nfc_probe(struct nfc_dev *nfc)
{
	// The zeroed record starts with neither side holding VEN, no service and no secure session.
	struct pn8xt_dev *p = (struct pn8xt_dev *)kzalloc(sizeof(*p), GFP_KERNEL);
	if (!p) {
		pr_err("failed to allocate memory for pn8xt_dev\n");
		return -ENOMEM;
	}
	p->ese_state = ESE_ST_IDLE;
	p->pwr_scheme = 2;
	p->nfc = nfc;
	mutex_init(&p->state_lock);
	// Starts at 1 because it is a lock that is free; the three below start at 0 because they are
	// events still to come.
	sema_init(&p->ese_access_sema, 1);
	sema_init(&p->svdd_sema, 0);
	sema_init(&p->dwp_sema, 0);
	sema_init(&p->spi_on_sema, 0);
	timer_setup(&p->secure_timer, secure_timer_callback, 0);
	INIT_WORK(&p->secure_work, secure_timer_workqueue);
	p->secure_wq = alloc_workqueue("SecTimerCbWq", WQ_MEM_RECLAIM, 1);
	if (!p->secure_wq) {
		kfree(p);
		return -ENOMEM;
	}
	nfc->platform = p;
	return 0;
}

int pn8xt_nfc_remove(struct nfc_dev *nfc)
{
	struct pn8xt_dev *p = nfc->platform;
	if (!p) {
		pr_err("%s: pn8xt_dev doesn't exist anymore\n", __func__);
		return -ENODEV;
	}
	// The order matters: the timer's callback queues work, so the timer stops first. Destroying
	// the queue then finishes pending work, which still uses the record, and the record is freed
	// last.
	secure_timer_stop(p);
	destroy_workqueue(p->secure_wq);
	put_pid(p->service_pid);
	p->ese_state = 0;
	nfc->platform = nullptr;
	kfree(p);
	return 0;
}

// Requests a line and sets it up (an output starts low); a line whose set-up fails is
// freed again. *step tells which failed: 1 the request, 2 the direction.
int request_line(int gpio, const char *label, bool output, int *step)
{
	*step = 1;
	int ret = gpio_request((unsigned int)gpio, label);
	if (ret)
		return ret;
	*step = 2;
	ret = output ? gpio_direction_output((unsigned int)gpio, 0) : gpio_direction_input((unsigned int)gpio);
	if (ret)
		gpio_free((unsigned int)gpio);
	return ret;
}

void free_lines(struct nfc_dev *nfc)
{
	if (gpio_is_valid(nfc->ese_pwr_gpio))
		gpio_free((unsigned int)nfc->ese_pwr_gpio);
	gpio_free((unsigned int)nfc->firm_gpio);
	gpio_free((unsigned int)nfc->irq_gpio);
	gpio_free((unsigned int)nfc->ven_gpio);
}

int nfc_probe(struct i2c_client *client, const struct i2c_device_id *)
{
	struct nfc_platform_data pdata;
	int ret = nfc_parse_dt(&client->dev, &pdata);
	if (ret) {
		pr_err("%s : failed to parse\n", __func__);
		goto err;
	}
	if (!i2c_check_functionality(client->adapter, I2C_FUNC_I2C)) {
		pr_err("%s : need I2C_FUNC_I2C\n", __func__);
		ret = -ENODEV;
		goto err;
	}
	{
		struct nfc_dev *nfc = (struct nfc_dev *)kzalloc(sizeof(*nfc), GFP_KERNEL);
		if (!nfc) {
			ret = -ENOMEM;
			goto err;
		}
		nfc->client = client;
		nfc->irq_gpio = pdata.irq_gpio;
		nfc->ven_gpio = pdata.ven_gpio;
		nfc->firm_gpio = pdata.firm_gpio;
		nfc->ese_pwr_gpio = pdata.ese_pwr_gpio;
		int step;

		ret = request_line(nfc->ven_gpio, "nfc_reset_gpio", true, &step);
		if (ret) {
			if (step == 1)
				pr_err("%s: unable to request nfc reset gpio [%d]\n", __func__, nfc->ven_gpio);
			else
				pr_err("%s: unable to set direction for nfc reset gpio [%d]\n", __func__, nfc->ven_gpio);
			goto err_free;
		}
		ret = request_line(nfc->irq_gpio, "nfc_irq_gpio", false, &step);
		if (ret) {
			if (step == 1)
				pr_err("%s: unable to request nfc irq gpio [%d]\n", __func__, nfc->irq_gpio);
			else
				pr_err("%s: unable to set direction for nfc irq gpio [%d]\n", __func__, nfc->irq_gpio);
			goto err_ven;
		}
		ret = gpio_to_irq((unsigned int)nfc->irq_gpio);
		// The interrupt line is already held here, so the jump gives back both it and VEN.
		if (ret < 0)
			goto err_irq_gpio;
		client->irq = ret;
		ret = request_line(nfc->firm_gpio, "nfc_firm_gpio", true, &step);
		if (ret) {
			if (step == 1)
				pr_err("%s: unable to request nfc firmware gpio [%d]\n", __func__, nfc->firm_gpio);
			else
				pr_err("%s: cannot set direction for nfc firmware gpio [%d]\n", __func__, nfc->firm_gpio);
			goto err_irq_gpio;
		}
		if (gpio_is_valid(nfc->ese_pwr_gpio)) {
			ret = request_line(nfc->ese_pwr_gpio, "nfc-ese_pwr", true, &step);
			if (ret) {
				if (step == 1)
					pr_err("%s: unable to request nfc ese gpio [%d]\n", __func__, nfc->ese_pwr_gpio);
				else
					pr_err("%s: cannot set direction for nfc ese gpio [%d]\n", __func__, nfc->ese_pwr_gpio);
				goto err_firm;
			}
		} else {
			pr_info("%s: ese pwr gpio not provided\n", __func__);
		}

		init_waitqueue_head(&nfc->read_wq);
		mutex_init(&nfc->read_mutex);
		mutex_init(&nfc->ese_status_mutex);
		spin_lock_init(&nfc->irq_enabled_lock);
		nfc->nfc_device.minor = MISC_DYNAMIC_MINOR;
		nfc->nfc_device.name = "pn553";
		nfc->nfc_device.fops = &nfc_dev_fops;
		// The node can be opened from here on, before the platform record exists; until then the
		// ioctls find a null platform and return -ENODEV.
		ret = misc_register(&nfc->nfc_device);
		if (ret) {
			pr_err("%s: misc_register failed\n", __func__);
			goto err_ese;
		}
		// request_irq leaves the interrupt enabled and the handler may run at once, so the flag
		// must say so beforehand, or the handler would not mask the line.
		nfc->irq_enabled = true;
		ret = request_irq((unsigned int)client->irq, nfc_dev_irq_handler, IRQF_TRIGGER_HIGH, client->name, nfc);
		if (ret) {
			pr_err("request_irq failed\n");
			goto err_misc;
		}
		device_init_wakeup(&client->dev, true);
		device_set_wakeup_capable(&client->dev, true);
		i2c_set_clientdata(client, nfc);
		nfc_enable_irq(nfc);

		ret = pn8xt_nfc_probe(nfc);
		if (ret) {
			pr_err("%s: probing platform failed\n", __func__);
			nfc_disable_irq(nfc);
			free_irq((unsigned int)client->irq, nfc);
			i2c_set_clientdata(client, nullptr);
			goto err_misc;
		}
		mutex_lock(&pn8xt_nfcc_lock);
		// Published at the very end, so the eSE driver never links to a controller whose probe is
		// still able to fail.
		if (!pn8xt_nfcc)
			pn8xt_nfcc = nfc;
		mutex_unlock(&pn8xt_nfcc_lock);
		pr_info("%s: probing NXP NFC exited successfully\n", __func__);
		return 0;

// The labels undo the steps in reverse, and a jump enters at the last step that succeeded.
err_misc:
		misc_deregister(&nfc->nfc_device);
err_ese:
		if (gpio_is_valid(nfc->ese_pwr_gpio))
			gpio_free((unsigned int)nfc->ese_pwr_gpio);
err_firm:
		gpio_free((unsigned int)nfc->firm_gpio);
err_irq_gpio:
		gpio_free((unsigned int)nfc->irq_gpio);
err_ven:
		gpio_free((unsigned int)nfc->ven_gpio);
err_free:
		kfree(nfc);
	}
err:
	pr_err("%s: probing NXP NFC driver failed, check hardware\n", __func__);
	return ret;
}

int nfc_remove(struct i2c_client *client)
{
	pr_info("%s: remove device\n", __func__);
	struct nfc_dev *nfc = (struct nfc_dev *)i2c_get_clientdata(client);
	if (!nfc) {
		pr_err("%s: device doesn't exist anymore\n", __func__);
		return -ENODEV;
	}
	// Withdrawn first, so that new requests from the eSE driver are turned away before the
	// platform record goes.
	mutex_lock(&pn8xt_nfcc_lock);
	if (pn8xt_nfcc == nfc)
		pn8xt_nfcc = nullptr;
	mutex_unlock(&pn8xt_nfcc_lock);
	int ret = pn8xt_nfc_remove(nfc);
	if (ret) {
		pr_err("%s: platform failed\n", __func__);
		return ret;
	}
	// The interrupt is given up before its line and before the record that the handler uses.
	free_irq((unsigned int)client->irq, nfc);
	misc_deregister(&nfc->nfc_device);
	free_lines(nfc);
	i2c_set_clientdata(client, nullptr);
	kfree(nfc);
	return 0;
}

const struct of_device_id msm_match_table[] = {
	{ .compatible = "nxp,pn544" },
	{},
};

const struct i2c_device_id pn544_id[] = {
	{ "pn544", 0 },
	{},
};

struct i2c_driver nfc_driver = {
	.probe = nfc_probe,
	.remove = nfc_remove,
	.driver = { .name = "pn544", .of_match_table = msm_match_table },
	.id_table = pn544_id,
};

} // namespace

// ---- The eSE driver's entry points. ----

int pn8xt_ese_dev_open(struct ese_dev *ese)
{
	pr_info("%s: called\n", __func__);
	mutex_lock(&pn8xt_nfcc_lock);
	// Links once: the first open that finds a controller takes a reference on its device, and
	// later opens keep that link. ese_remove drops the reference.
	if (!ese->nfcc_data && pn8xt_nfcc) {
		ese->nfcc_device = get_device(&pn8xt_nfcc->client->dev);
		ese->nfcc_data = pn8xt_nfcc;
	}
	mutex_unlock(&pn8xt_nfcc_lock);
	return 0;
}

int pn8xt_ese_dev_release(struct ese_dev *)
{
	pr_info("%s: called\n", __func__);
	return 0;
}

long pn8xt_ese_dev_ioctl(struct ese_dev *ese, unsigned int cmd, unsigned long arg)
{
	// A record linked to a controller that has gone since reaches nothing.
	mutex_lock(&pn8xt_nfcc_lock);
	// Compared with the published pointer before it is followed, since the stored one may name a
	// record that has been freed.
	struct nfc_dev *nfc = ese->nfcc_data && ese->nfcc_data == pn8xt_nfcc ? ese->nfcc_data : nullptr;
	mutex_unlock(&pn8xt_nfcc_lock);
	if (!nfc || !nfc->platform)
		return -ENODEV;
	unsigned int mapped;
	// Translates the eSE node's request numbers into the controller's and passes the argument on
	// unchanged. The service's own requests, such as registering its pid or answering, have no
	// entry here and so cannot be made through this node.
	switch (cmd) {
	case ESE_IOC_SET_SPI_PWR:
		mapped = PN61_SET_SPI_PWR;
		break;
	case ESE_IOC_GET_ESE_STATE:
		mapped = NFCC_IOC_GET_ESE_STATE;
		break;
	case ESE_IOC_ESE_LOCK:
		mapped = NFCC_IOC_ESE_LOCK;
		break;
	case ESE_IOC_PWR_SCHEME:
		mapped = NFCC_IOC_PWR_SCHEME;
		break;
	case ESE_IOC_JCOP_DWNLD:
		mapped = NFCC_IOC_JCOP_DWNLD;
		break;
	case ESE_IOC_SECURE_TIMER:
		mapped = NFCC_IOC_SECURE_TIMER;
		break;
	default:
		pr_err("%s: bad ioctl: cmd = %u, arg = %lu\n", __func__, cmd, arg);
		return -ENOIOCTLCMD;
	}
	return pn8xt_nfc_ese_ioctl(nfc, mapped, arg);
}

int __init nfc_dev_init(void)
{
	pr_info("Loading NXP NFC driver\n");
	return i2c_add_driver(&nfc_driver);
}

void nfc_dev_exit(void)
{
	pr_info("Unloading NXP NFC driver\n");
	i2c_del_driver(&nfc_driver);
}

device_initcall(nfc_dev_init);
