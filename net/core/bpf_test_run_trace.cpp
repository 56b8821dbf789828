// The "bpf_test_run" trace event, defined here for the test runs that fire it.
#define TRACE_EVENT_CREATE
#include <trace/events/bpf_test_run.h>
