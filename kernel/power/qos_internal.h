/* The QoS classes' character devices as their tests reach them. */
#pragma once

#include <ombri/miscdevice.h>

__BEGIN_DECLS
/* The misc device of a class (PM_QOS_CPU_DMA_LATENCY). */
struct miscdevice *pm_qos_power_miscdev(int pm_qos_class);
__END_DECLS
