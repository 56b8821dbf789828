// The power-management workqueue: runtime-PM requests run on it, and it is freezable so
// that nothing queued there runs while tasks are frozen for a system sleep.
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/init.h>
#include <ombri/pm.h>
#include <ombri/workqueue.h>

struct workqueue_struct *pm_wq;
EXPORT_SYMBOL_GPL(pm_wq);

int pm_start_workqueue(void)
{
	pm_wq = alloc_workqueue("pm", WQ_FREEZABLE, 0);
	return pm_wq ? 0 : -ENOMEM;
}
core_initcall(pm_start_workqueue);
