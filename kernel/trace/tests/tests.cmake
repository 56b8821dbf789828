# An event defined through the scheme, recorded and printed in the image.
ombri_qemu_test(NAME ktest.trace-event ARGS --ktest trace_event)
