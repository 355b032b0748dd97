# The arm builds of this source, cross-compiled with Debian's cross compilers
# with their tests, which run under qemu-user: the arm64 tool in
# <build>/linux-arm64, and the one 32-bit arm tool (armel's ARMv5TE, for the
# armel and armhf packages alike) in <build>/linux-arm. The test linux-arm64 runs
# the first's tests; linux-arm.<cpu> run the second's on an ARMv5TE, an ARMv6
# and an ARMv7 processor model, and linux-arm.kernel its real-kernel tests once.
# Left out, with a message, where the cross compiler, qemu-user-static or the
# arm GoogleTest (libgtest-dev:<debarch>, through multiarch) is missing.
include(ExternalProject)
# The 32-bit build comes first: the arm64 one's kernel test runs its tool too.
foreach(target IN ITEMS "arm;arm-linux-gnueabi;arm;armel" "arm64;aarch64-linux-gnu;aarch64;arm64")
  list(GET target 0 name)
  list(GET target 1 triplet)
  list(GET target 2 qemu_arch)
  list(GET target 3 debarch)
  set(name linux-${name})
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
  # The sub-build's kernel tests boot guests that run its tool, with the kernels
  # kept beside this build's.
  set(kernel_args -DUSBREPORT_KERNEL_TEST=${USBREPORT_KERNEL_TEST})
  set(kernel_depends)
  if(USBREPORT_KERNEL_TEST AND name STREQUAL "linux-arm")
    # The 32-bit tool boots Debian's armhf kernel, and its Raspberry Pi kernel
    # on a Pi Zero.
    list(APPEND kernel_args -DUSBREPORT_KERNEL_CACHE=${CMAKE_BINARY_DIR}/kernel-armhf
                            -DUSBREPORT_RPI_KERNEL_CACHE=${CMAKE_BINARY_DIR}/kernel-rpi)
  elseif(USBREPORT_KERNEL_TEST)
    # The arm64 guest runs the 32-bit tool beside its own, in AArch32, in the
    # same boot: that tool is built first.
    set(tool32)
    if(TARGET linux-arm)
      set(tool32 ${CMAKE_BINARY_DIR}/linux-arm/usbreport)
      set(kernel_depends DEPENDS linux-arm)
    endif()
    list(APPEND kernel_args -DUSBREPORT_KERNEL_CACHE=${CMAKE_BINARY_DIR}/kernel-${debarch}
                            -DUSBREPORT_KERNEL_TOOL32=${tool32})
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
    ${kernel_depends}
    BUILD_ALWAYS TRUE
    # One arm build at a time, its output shown as it comes.
    USES_TERMINAL_CONFIGURE TRUE
    USES_TERMINAL_BUILD TRUE
    INSTALL_COMMAND "")
  if(name STREQUAL "linux-arm64")
    add_test(NAME ${name}
             COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${dir} --output-on-failure --no-tests=error)
    set_tests_properties(${name} PROPERTIES TIMEOUT 1200)
    continue()
  endif()
  # qemu-user takes the processor model from QEMU_CPU, also where binfmt_misc
  # starts it for the cli test. arm_cpu_test.sh first shows that the model is in
  # force (an instruction newer than it stops the program), then runs the tests.
  foreach(cpu IN ITEMS "armv5te;arm926" "armv6;arm1176" "armv7;cortex-a7")
    list(GET cpu 0 isa)
    list(GET cpu 1 model)
    add_test(NAME ${name}.${isa}
             COMMAND bash ${PROJECT_SOURCE_DIR}/tests/arm_cpu_test.sh ${model} ${isa}
                     ${dir}/tests/arm_isa_probe ${CMAKE_CTEST_COMMAND} --test-dir ${dir}
                     -E "^linux-kernel" --output-on-failure --no-tests=error)
    set_tests_properties(${name}.${isa} PROPERTIES TIMEOUT 1200 SKIP_RETURN_CODE 77)
  endforeach()
  if(USBREPORT_KERNEL_TEST)
    add_test(NAME ${name}.kernel
             COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${dir} -R "^linux-kernel"
                     --output-on-failure --no-tests=error)
    set_tests_properties(${name}.kernel PROPERTIES TIMEOUT 1200)
  endif()
endforeach()
