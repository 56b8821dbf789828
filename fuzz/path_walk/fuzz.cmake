ombri_fuzz_target(path_walk COVER fs/namei.cpp fs/namespace.cpp fs/d_path.cpp)
