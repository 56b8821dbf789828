// bfq's start-up at the device level. Within a level the entries run in link order, and
// this file sorts after the kyber scheduler's, so that every "scheduler" file names the
// schedulers in the order mq-deadline, kyber, bfq.
#include <ombri/init.h>
#include <ombri/module.h>

#include "bfq-iosched.h"

device_initcall_sync(bfq_init);

MODULE_INFO(alias, "bfq-iosched");
MODULE_DESCRIPTION("MQ Budget Fair Queueing I/O Scheduler");
