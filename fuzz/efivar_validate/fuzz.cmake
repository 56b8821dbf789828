ombri_fuzz_target(efivar_validate COVER drivers/firmware/efi/vars.cpp)
