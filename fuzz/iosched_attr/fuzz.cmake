ombri_fuzz_target(iosched_attr COVER block/mq-deadline.cpp block/elevator.cpp)
