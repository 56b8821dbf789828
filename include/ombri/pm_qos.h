/* Quality-of-service requests of power management: what a change to a request list did, and
 * the kinds of per-device requests. */
#ifndef OMBRI_PM_QOS_H
#define OMBRI_PM_QOS_H

enum pm_qos_req_action {
	PM_QOS_ADD_REQ,
	PM_QOS_UPDATE_REQ,
	PM_QOS_REMOVE_REQ,
};

enum dev_pm_qos_req_type {
	DEV_PM_QOS_RESUME_LATENCY = 1,
	DEV_PM_QOS_LATENCY_TOLERANCE,
	DEV_PM_QOS_MIN_FREQUENCY,
	DEV_PM_QOS_MAX_FREQUENCY,
	DEV_PM_QOS_FLAGS,
};

/* The system-wide request class of CPU wake-up latency. */
#define PM_QOS_CPU_DMA_LATENCY 1

#endif
