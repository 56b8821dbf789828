/* Quality-of-service constraints of power management: independent requesters state limits
 * (a wake-up latency, a frequency bound, flags) and one effective value is kept per
 * constraint, the minimum, maximum or sum of the requests. The system-wide class
 * "cpu_dma_latency", the frequency constraints and the per-device constraints. */
#ifndef OMBRI_PM_QOS_H
#define OMBRI_PM_QOS_H

#include <ombri/types.h>
#include <ombri/plist.h>
#include <ombri/notifier.h>
#include <ombri/workqueue.h>
#include <ombri/kernel.h>

struct device;

/* Tells pm_qos_update_target and pm_qos_update_flags whether the request passed with it is
   joining, changing or leaving the set. */
enum pm_qos_req_action {
	PM_QOS_ADD_REQ,
	PM_QOS_UPDATE_REQ,
	PM_QOS_REMOVE_REQ,
};

/* The first enumerator is 0, so a zero-filled pm_qos_constraints has no usable type until one is
   assigned. */
enum pm_qos_type {
	PM_QOS_UNITIALIZED,
	PM_QOS_MAX, /* the largest request */
	PM_QOS_MIN, /* the smallest request */
	PM_QOS_SUM, /* the sum of the requests */
};

/* The system-wide request classes. */
#define PM_QOS_RESERVED 0
#define PM_QOS_CPU_DMA_LATENCY 1
/* Includes the reserved class 0, so the one usable class number is 1. An array of this size can be
   indexed directly by class. */
#define PM_QOS_NUM_CLASSES 2

#define PM_QOS_DEFAULT_VALUE (-1)
#define PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE 2000000000
/* S32_MAX is the largest value an s32 can hold, so where the smallest request wins, it gives way
   to any lower limit. */
#define PM_QOS_RESUME_LATENCY_DEFAULT_VALUE S32_MAX
#define PM_QOS_RESUME_LATENCY_NO_CONSTRAINT S32_MAX
/* The cast comes before the multiplication because 2147483647 * 1000 = 2147483647000 does not fit
   in 32 bits. Keep values compared with this in s64 as well. */
#define PM_QOS_RESUME_LATENCY_NO_CONSTRAINT_NS ((s64)S32_MAX * 1000)
#define PM_QOS_LATENCY_TOLERANCE_DEFAULT_VALUE 0
/* Differs from the default of 0, whereas for the resume latency the default and the no-constraint
   value are the same. Code for one kind cannot be reused for the other by swapping names. */
#define PM_QOS_LATENCY_TOLERANCE_NO_CONSTRAINT (-1)
#define PM_QOS_LATENCY_ANY S32_MAX
/* The two frequency defaults span the whole non-negative s32 range, so by themselves they restrict
   nothing. */
#define FREQ_QOS_MIN_DEFAULT_VALUE 0
#define FREQ_QOS_MAX_DEFAULT_VALUE S32_MAX

#define PM_QOS_FLAG_NO_POWER_OFF (1 << 0)

/* The plist keeps the lowest value first, so a minimum can be read from the first node and a
   maximum from the last, while a sum has to visit every node. For example, requests of 50 and 20
   under PM_QOS_MIN give 20, and once the 20 is removed the result is 50. */
struct pm_qos_constraints {
	struct plist_head list;
	s32 target_value;
	s32 default_value;
	s32 no_constraint_value;
	enum pm_qos_type type;
	/* Only a pointer: the notifier head lives elsewhere, as in freq_constraints, and must last as
	   long as this structure. */
	struct blocking_notifier_head *notifiers;
};

/* The list node and the delayed work are both embedded, so the request must not be freed, moved or
   copied while it is queued or its work is pending. */
struct pm_qos_request {
	struct plist_node node;
	int pm_qos_class;
	struct delayed_work work;
};

/* Flags have no order of priority, so these requests use an ordinary list rather than a plist. */
struct pm_qos_flags_request {
	struct list_head node;
	s32 flags;
};

struct pm_qos_flags {
	struct list_head list;
	s32 effective_flags;
};

/* Starts at 1, so a zero-filled request does not pass for a minimum request. */
enum freq_qos_req_type {
	FREQ_QOS_MIN = 1,
	FREQ_QOS_MAX,
};

struct freq_constraints {
	struct pm_qos_constraints min_freq;
	struct blocking_notifier_head min_freq_notifiers;
	struct pm_qos_constraints max_freq;
	struct blocking_notifier_head max_freq_notifiers;
};

/* Remembers its type and its constraint set, which is why updating and removing take the request
   alone. A null qos means inactive, so clear the structure before first use. */
struct freq_qos_request {
	enum freq_qos_req_type type;
	struct plist_node pnode;
	struct freq_constraints *qos;
};

enum dev_pm_qos_req_type {
	DEV_PM_QOS_RESUME_LATENCY = 1,
	DEV_PM_QOS_LATENCY_TOLERANCE,
	DEV_PM_QOS_MIN_FREQUENCY,
	DEV_PM_QOS_MAX_FREQUENCY,
	DEV_PM_QOS_FLAGS,
};

/* Compare with the named values rather than testing for truth: UNDEFINED is -1 and would count as
   true, just like SOME and ALL. */
enum pm_qos_flags_status {
	PM_QOS_FLAGS_UNDEFINED = -1,
	PM_QOS_FLAGS_NONE,
	PM_QOS_FLAGS_SOME,
	PM_QOS_FLAGS_ALL,
};

/* type says which member of the union is in use: flr for flags, freq for the two frequency kinds
   and pnode for the latency kinds. Reading another member would misinterpret the storage. A
   non-null dev marks the request as active, so the structure has to start out cleared. */
struct dev_pm_qos_request {
	enum dev_pm_qos_req_type type;
	union {
		struct plist_node pnode;
		struct pm_qos_flags_request flr;
		struct freq_qos_request freq;
	} data;
	struct device *dev;
};

/* The constraint sets are held by value but the three requests by pointer, so a set can exist
   without its request. */
struct dev_pm_qos {
	struct pm_qos_constraints resume_latency;
	struct pm_qos_constraints latency_tolerance;
	struct freq_constraints freq;
	struct pm_qos_flags flags;
	struct dev_pm_qos_request *resume_latency_req;
	struct dev_pm_qos_request *latency_tolerance_req;
	struct dev_pm_qos_request *flags_req;
};

__BEGIN_DECLS
s32 pm_qos_read_value(struct pm_qos_constraints *c);
int pm_qos_update_target(struct pm_qos_constraints *c, struct plist_node *node, enum pm_qos_req_action action,
			 int value);
bool pm_qos_update_flags(struct pm_qos_flags *pqf, struct pm_qos_flags_request *req, enum pm_qos_req_action action,
			 s32 val);
int pm_qos_request(int pm_qos_class);
int pm_qos_request_active(struct pm_qos_request *req);
void pm_qos_add_request(struct pm_qos_request *req, int pm_qos_class, s32 value);
void pm_qos_update_request(struct pm_qos_request *req, s32 new_value);
void pm_qos_update_request_timeout(struct pm_qos_request *req, s32 new_value, unsigned long timeout_us);
void pm_qos_remove_request(struct pm_qos_request *req);
int pm_qos_add_notifier(int pm_qos_class, struct notifier_block *notifier);
int pm_qos_remove_notifier(int pm_qos_class, struct notifier_block *notifier);
/* Start-up of "cpu_dma_latency" (its device initcall; host tests call it once). */
int pm_qos_power_init(void);

void freq_constraints_init(struct freq_constraints *qos);
s32 freq_qos_read_value(struct freq_constraints *qos, enum freq_qos_req_type type);
int freq_qos_add_request(struct freq_constraints *qos, struct freq_qos_request *req, enum freq_qos_req_type type,
			 s32 value);
int freq_qos_update_request(struct freq_qos_request *req, s32 new_value);
int freq_qos_remove_request(struct freq_qos_request *req);
int freq_qos_add_notifier(struct freq_constraints *qos, enum freq_qos_req_type type, struct notifier_block *notifier);
int freq_qos_remove_notifier(struct freq_constraints *qos, enum freq_qos_req_type type,
			     struct notifier_block *notifier);

int dev_pm_qos_add_request(struct device *dev, struct dev_pm_qos_request *req, enum dev_pm_qos_req_type type,
			   s32 value);
int dev_pm_qos_update_request(struct dev_pm_qos_request *req, s32 new_value);
int dev_pm_qos_remove_request(struct dev_pm_qos_request *req);
int dev_pm_qos_add_notifier(struct device *dev, struct notifier_block *notifier, enum dev_pm_qos_req_type type);
int dev_pm_qos_remove_notifier(struct device *dev, struct notifier_block *notifier, enum dev_pm_qos_req_type type);
int dev_pm_qos_add_ancestor_request(struct device *dev, struct dev_pm_qos_request *req,
				    enum dev_pm_qos_req_type type, s32 value);
s32 dev_pm_qos_read_value(struct device *dev, enum dev_pm_qos_req_type type);
s32 __dev_pm_qos_resume_latency(struct device *dev);
enum pm_qos_flags_status dev_pm_qos_flags(struct device *dev, s32 mask);
enum pm_qos_flags_status __dev_pm_qos_flags(struct device *dev, s32 mask);
int dev_pm_qos_expose_latency_limit(struct device *dev, s32 value);
void dev_pm_qos_hide_latency_limit(struct device *dev);
int dev_pm_qos_expose_flags(struct device *dev, s32 value);
void dev_pm_qos_hide_flags(struct device *dev);
int dev_pm_qos_update_flags(struct device *dev, s32 mask, bool set);
s32 dev_pm_qos_get_user_latency_tolerance(struct device *dev);
int dev_pm_qos_update_user_latency_tolerance(struct device *dev, s32 val);
int dev_pm_qos_expose_latency_tolerance(struct device *dev);
void dev_pm_qos_hide_latency_tolerance(struct device *dev);
void dev_pm_qos_constraints_destroy(struct device *dev);
__END_DECLS

static inline int dev_pm_qos_request_active(struct dev_pm_qos_request *req) { return req->dev != nullptr; }
static inline bool freq_qos_request_active(struct freq_qos_request *req) { return req->qos != nullptr; }

#endif
