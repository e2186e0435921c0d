# Graphics: the "video=efifb:" wish, the GOP and its mode, screen_info, the key wait of the listing.
list(APPEND efi_common_sources
  ${efi_dir}/graphics/gop-modes.cpp
  ${efi_dir}/graphics/key-wait.cpp
  ${efi_dir}/graphics/setup-graphics.cpp
  ${efi_dir}/graphics/video-option.cpp
)
