# 32-bit ARM Linux with hardware floating point, ARMv7 and later: 32-bit
# Raspberry Pi OS on a Pi 2 or newer.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(cross_triplet arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
