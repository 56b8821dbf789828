/* The NXP NFC controller on I2C ("pn544", node "pn553") with the PN8xT power model: the
 * controller's record, its eSE arbitration state, and the entry points through which the
 * eSE's SPI driver ("p61", node "p73") reaches that state. */
#ifndef OMBRI_NFC_PN8XT_H
#define OMBRI_NFC_PN8XT_H

#include <ombri/miscdevice.h>
#include <ombri/mutex.h>
#include <ombri/semaphore.h>
#include <ombri/spinlock.h>
#include <ombri/timer.h>
#include <ombri/types.h>
#include <ombri/wait.h>
#include <ombri/workqueue.h>

struct i2c_client;
struct spi_device;
struct pid;
struct nfc_dev;

/* The PN8xT power state of one controller. */
struct pn8xt_dev {
	u32 ese_state;
	u32 pwr_scheme;
	bool nfc_ven_on;
	bool spi_ven_on;
	/* The NFC service that registered itself, held by reference, so that a number reused
	 * after the service has gone never names another process; null until one registers. */
	struct pid *service_pid;
	struct semaphore ese_access_sema;
	struct semaphore svdd_sema;
	struct semaphore dwp_sema;
	struct semaphore spi_on_sema;
	long service_reply;
	u32 secure_timer_active;
	struct timer_list secure_timer;
	struct workqueue_struct *secure_wq;
	struct nfc_dev *nfc;
	struct work_struct secure_work;
	/* Serialises changes of ese_state and of service_pid; never held across a wait for
	 * the service. */
	struct mutex state_lock;
};

struct nfc_dev {
	wait_queue_head_t read_wq;
	struct mutex read_mutex;
	struct mutex ese_status_mutex;
	struct i2c_client *client;
	struct miscdevice nfc_device;
	int irq_gpio;
	int ven_gpio;
	int firm_gpio;
	int ese_pwr_gpio; /* -EINVAL when the board has none */
	bool irq_enabled;
	spinlock_t irq_enabled_lock;
	unsigned int irq_count;
	struct pn8xt_dev *platform;
};

/* The eSE's SPI device record (the "p61" driver's): the peer device and controller state
 * are filled in by pn8xt_ese_dev_open from the probed NFC controller. */
struct ese_dev {
	struct spi_device *spi;
	struct device *nfcc_device;
	struct nfc_dev *nfcc_data;
	struct mutex mutex;
	struct mutex write_mutex;
	struct miscdevice ese_device;
	int rst_gpio; /* the reset line held from probe to remove; negative without one */
};

/* The largest NCI frame one read or write moves. */
#define PN553_MAX_FRAME 512

__BEGIN_DECLS
int pn8xt_ese_dev_open(struct ese_dev *ese);
int pn8xt_ese_dev_release(struct ese_dev *ese);
long pn8xt_ese_dev_ioctl(struct ese_dev *ese, unsigned int cmd, unsigned long arg);
int nfc_dev_init(void);
void nfc_dev_exit(void);
int ese_dev_init(void);
void ese_dev_exit(void);
__END_DECLS

#endif
