// PLACEHOLDER for the system workqueues, until worker pools land (that work deletes this
// file); see <ombri/workqueue.h>.
#include <ombri/workqueue.h>

namespace {
struct workqueue_struct unbound_wq = { "events_unbound" };
struct workqueue_struct events_wq = { "events" };
}

struct workqueue_struct *system_unbound_wq = &unbound_wq;
struct workqueue_struct *system_wq = &events_wq;
