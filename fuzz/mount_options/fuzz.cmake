ombri_fuzz_target(mount_options COVER fs/fs_context.cpp fs/fs_parser.cpp security/seombri/labels.cpp)
