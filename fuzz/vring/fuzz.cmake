ombri_fuzz_target(vring FLAGS -max_len=1024 COVER drivers/virtio/virtio_ring.cpp)
