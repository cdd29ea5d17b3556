# Cross-compiling for the camera: 32-bit ARM, hard-float ABI, with Debian's
# arm-linux-gnueabihf toolchain (package crossbuild-essential-armhf).
#   cmake -S . -B build/armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
# scripts/cross-build.sh wraps this with the size options of the shipped agent.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CAMLINK_CROSS_TRIPLE arm-linux-gnueabihf CACHE STRING "Target triple of the cross toolchain")
set(CMAKE_C_COMPILER ${CAMLINK_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${CAMLINK_CROSS_TRIPLE}-g++)
set(CMAKE_AR ${CAMLINK_CROSS_TRIPLE}-ar CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${CAMLINK_CROSS_TRIPLE}-ranlib CACHE FILEPATH "Archive indexer")
set(CMAKE_STRIP ${CAMLINK_CROSS_TRIPLE}-strip CACHE FILEPATH "Strip")

# Libraries and headers come from the target's tree only; programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${CAMLINK_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Runs target programs (e.g. for try_run) on the build machine when present.
find_program(CAMLINK_QEMU_ARM qemu-arm)
if(CAMLINK_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CAMLINK_QEMU_ARM} -L /usr/${CAMLINK_CROSS_TRIPLE})
endif()
