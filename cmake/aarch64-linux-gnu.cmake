# 64-bit ARM Linux: Raspberry Pi OS 64-bit and other arm64 boards.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(cross_triplet aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
