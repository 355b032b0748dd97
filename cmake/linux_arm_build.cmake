# The arm64 and armhf builds of this source, cross-compiled with Debian's cross
# compilers in <build>/linux-<arch> with their tests, which run under qemu-user;
# the test linux-<arch> runs them all. Left out, with a message, where the cross
# compiler, qemu-user-static or the arm GoogleTest (libgtest-dev:<arch>, through
# multiarch) is missing.
include(ExternalProject)
foreach(target IN ITEMS "arm64;aarch64-linux-gnu;aarch64" "armhf;arm-linux-gnueabihf;arm")
  list(GET target 0 debarch)
  list(GET target 1 triplet)
  list(GET target 2 qemu_arch)
  set(name linux-${debarch})
  find_program(ARM_CXX_${debarch} ${triplet}-g++)
  find_program(QEMU_USER_${debarch} qemu-${qemu_arch}-static)
  find_file(ARM_GTEST_${debarch} GTestConfig.cmake PATHS /usr/lib/${triplet}/cmake/GTest
            NO_DEFAULT_PATH)
  set(missing)
  if(NOT ARM_CXX_${debarch})
    list(APPEND missing g++-${triplet})
  endif()
  if(NOT QEMU_USER_${debarch})
    list(APPEND missing qemu-user-static)
  endif()
  if(NOT ARM_GTEST_${debarch})
    list(APPEND missing libgtest-dev:${debarch})
  endif()
  if(missing)
    list(JOIN missing ", " missing)
    message(STATUS "${name}: not built or tested (missing: ${missing})")
    continue()
  endif()

  set(dir ${CMAKE_BINARY_DIR}/${name})
  # The sub-build's kernel test boots a guest of its own architecture, with the
  # kernel kept beside this build's.
  set(kernel_args -DUSBREPORT_KERNEL_TEST=${USBREPORT_KERNEL_TEST})
  if(USBREPORT_KERNEL_TEST)
    list(APPEND kernel_args -DUSBREPORT_KERNEL_CACHE=${CMAKE_BINARY_DIR}/kernel-${debarch})
  endif()
  # Its hwdb tests' databases are made by this build's systemd-hwdb, a host
  # program, from the same cache; its own tests read them under qemu-user.
  set(hwdb_args -DUSBREPORT_HWDB_CACHE=${USBREPORT_HWDB_CACHE})
  ExternalProject_Add(${name}
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${dir}
    CMAKE_GENERATOR ${CMAKE_GENERATOR}
    CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/${triplet}.cmake
               -DCMAKE_BUILD_TYPE=Release -DUSBREPORT_WERROR=${USBREPORT_WERROR}
               -DUSBREPORT_TESTS=ON -DUSBREPORT_WINDOWS_TESTS=OFF -DUSBREPORT_ARM_TESTS=OFF
               ${kernel_args} ${hwdb_args}
    BUILD_ALWAYS TRUE
    # One arm build at a time, its output shown as it comes.
    USES_TERMINAL_CONFIGURE TRUE
    USES_TERMINAL_BUILD TRUE
    INSTALL_COMMAND "")
  add_test(NAME ${name}
           COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${dir} --output-on-failure --no-tests=error)
  set_tests_properties(${name} PROPERTIES TIMEOUT 1200)
endforeach()
