# The cross builds of this source for other Linux architectures, made with
# Debian's cross compilers, with their tests, which run under qemu-user: the
# arm64 tool in <build>/linux-arm64, the one 32-bit arm tool (armel's ARMv5TE,
# for the armel and armhf packages alike) in <build>/linux-arm, and the riscv64
# tool in <build>/linux-riscv64. The tests linux-arm64 and linux-riscv64 run
# their build's tests; linux-arm.<cpu> run the 32-bit arm build's on an ARMv5TE,
# an ARMv6 and an ARMv7 processor model, and linux-arm.kernel its real-kernel
# tests once.
# GoogleTest for arm64 and armel comes from libgtest-dev:<debarch> through
# multiarch. Debian 12 has no riscv64 port, so for riscv64 it is compiled with
# the cross compiler from GoogleTest's source, which the googletest package
# (a dependency of libgtest-dev) ships in /usr/src/googletest, into
# <build>/linux-riscv64-gtest, and found there.
# A build is left out, with a message, where its cross compiler, qemu-user-static
# or its GoogleTest (package or source) is missing; its real-kernel tests are
# left out, with a message, where the qemu-system-* that boots its guests is.
# Each build's tests run in a ctest of their own (nested_ctest.sh), reported
# here as skipped, with the reasons, where any of its own tests skipped.
include(ExternalProject)
set(nested_ctest ${PROJECT_SOURCE_DIR}/tests/nested_ctest.sh)
# The 32-bit arm build comes first: the arm64 one's kernel test runs its tool too.
# Each: name, GNU triplet, qemu-user's name, Debian architecture, where
# GoogleTest comes from, the QEMU that boots its kernel tests' guests and its
# Debian package.
foreach(target IN ITEMS "arm;arm-linux-gnueabi;arm;armel;multiarch;arm;qemu-system-arm"
                        "arm64;aarch64-linux-gnu;aarch64;arm64;multiarch;aarch64;qemu-system-arm"
                        "riscv64;riscv64-linux-gnu;riscv64;riscv64;source;riscv64;qemu-system-misc")
  list(GET target 0 name)
  list(GET target 1 triplet)
  list(GET target 2 qemu_arch)
  list(GET target 3 debarch)
  list(GET target 4 gtest_from)
  list(GET target 5 qemu_system_arch)
  list(GET target 6 qemu_system_package)
  set(name linux-${name})
  set(dir ${CMAKE_BINARY_DIR}/${name})
  find_program(CROSS_CXX_${debarch} ${triplet}-g++)
  find_program(QEMU_USER_${debarch} qemu-${qemu_arch}-static)
  set(missing)
  if(NOT CROSS_CXX_${debarch})
    list(APPEND missing g++-${triplet})
  endif()
  if(NOT QEMU_USER_${debarch})
    list(APPEND missing qemu-user-static)
  endif()
  if(gtest_from STREQUAL "multiarch")
    find_file(CROSS_GTEST_${debarch} GTestConfig.cmake PATHS /usr/lib/${triplet}/cmake/GTest
              NO_DEFAULT_PATH)
    if(NOT CROSS_GTEST_${debarch})
      list(APPEND missing libgtest-dev:${debarch})
    endif()
  else()
    find_file(GTEST_SOURCE CMakeLists.txt PATHS /usr/src/googletest NO_DEFAULT_PATH)
    if(NOT GTEST_SOURCE)
      list(APPEND missing "googletest (/usr/src/googletest)")
    endif()
  endif()
  if(missing)
    list(JOIN missing ", " missing)
    message(STATUS "${name}: not built or tested (missing: ${missing})")
    continue()
  endif()

  set(toolchain ${PROJECT_SOURCE_DIR}/cmake/${triplet}.cmake)
  set(gtest_args)
  set(gtest_depends)
  if(gtest_from STREQUAL "source")
    # GoogleTest's own build, without GoogleMock, installed where the tool's
    # build finds it (find_package(GTest) reads GTest_DIR).
    set(gtest_prefix ${dir}-gtest)
    get_filename_component(gtest_source ${GTEST_SOURCE} DIRECTORY)
    ExternalProject_Add(${name}-gtest
      SOURCE_DIR ${gtest_source}
      BINARY_DIR ${gtest_prefix}/build
      INSTALL_DIR ${gtest_prefix}
      CMAKE_GENERATOR ${CMAKE_GENERATOR}
      CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${toolchain} -DCMAKE_BUILD_TYPE=Release
                 -DCMAKE_INSTALL_PREFIX=<INSTALL_DIR> -DCMAKE_INSTALL_LIBDIR=lib
                 -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON
      USES_TERMINAL_CONFIGURE TRUE
      USES_TERMINAL_BUILD TRUE)
    set(gtest_args -DGTest_DIR=${gtest_prefix}/lib/cmake/GTest)
    set(gtest_depends ${name}-gtest)
  endif()

  # The sub-build's kernel tests boot guests that run its tool, with the kernels
  # kept beside this build's.
  set(kernel_test ${USBREPORT_KERNEL_TEST})
  if(kernel_test)
    find_program(QEMU_SYSTEM_${qemu_system_arch} qemu-system-${qemu_system_arch})
    if(NOT QEMU_SYSTEM_${qemu_system_arch})
      message(STATUS "${name}: real-kernel tests left out (missing: ${qemu_system_package})")
      set(kernel_test OFF)
    endif()
  endif()
  set(kernel_args -DUSBREPORT_KERNEL_TEST=${kernel_test})
  set(depends ${gtest_depends})
  if(kernel_test AND name STREQUAL "linux-arm")
    # The 32-bit tool boots Debian's armhf kernel, and its Raspberry Pi kernel
    # on a Pi Zero.
    list(APPEND kernel_args -DUSBREPORT_KERNEL_CACHE=${CMAKE_BINARY_DIR}/kernel-armhf
                            -DUSBREPORT_RPI_KERNEL_CACHE=${CMAKE_BINARY_DIR}/kernel-rpi)
  elseif(kernel_test AND name STREQUAL "linux-arm64")
    # The arm64 guest runs the 32-bit tool beside its own, in AArch32, in the
    # same boot: that tool is built first.
    set(tool32)
    if(TARGET linux-arm)
      set(tool32 ${CMAKE_BINARY_DIR}/linux-arm/usbreport)
      list(APPEND depends linux-arm)
    endif()
    list(APPEND kernel_args -DUSBREPORT_KERNEL_CACHE=${CMAKE_BINARY_DIR}/kernel-${debarch}
                            -DUSBREPORT_KERNEL_TOOL32=${tool32})
  elseif(kernel_test)
    list(APPEND kernel_args -DUSBREPORT_KERNEL_CACHE=${CMAKE_BINARY_DIR}/kernel-${debarch})
  endif()
  if(depends)
    set(depends DEPENDS ${depends})
  endif()
  # Its hwdb tests' databases are made by this build's systemd-hwdb, a host
  # program, from the same cache; its own tests read them under qemu-user.
  set(hwdb_args -DUSBREPORT_HWDB_CACHE=${USBREPORT_HWDB_CACHE})
  ExternalProject_Add(${name}
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${dir}
    CMAKE_GENERATOR ${CMAKE_GENERATOR}
    CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${toolchain}
               -DCMAKE_BUILD_TYPE=Release -DUSBREPORT_WERROR=${USBREPORT_WERROR}
               -DUSBREPORT_REPRODUCIBLE=${USBREPORT_REPRODUCIBLE}
               -DUSBREPORT_TESTS=ON -DUSBREPORT_WINDOWS_TESTS=OFF -DUSBREPORT_CROSS_TESTS=OFF
               ${kernel_args} ${hwdb_args} ${gtest_args}
    ${depends}
    BUILD_ALWAYS TRUE
    # One cross build at a time, its output shown as it comes.
    USES_TERMINAL_CONFIGURE TRUE
    USES_TERMINAL_BUILD TRUE
    INSTALL_COMMAND "")
  if(NOT name STREQUAL "linux-arm")
    add_test(NAME ${name}
             COMMAND bash ${nested_ctest} ${CMAKE_CTEST_COMMAND} --test-dir ${dir}
                     --output-on-failure --no-tests=error)
    set_tests_properties(${name} PROPERTIES TIMEOUT 1200 SKIP_RETURN_CODE 77)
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
                     ${dir}/tests/arm_isa_probe bash ${nested_ctest} ${CMAKE_CTEST_COMMAND}
                     --test-dir ${dir} -E "^linux-kernel" --output-on-failure --no-tests=error)
    set_tests_properties(${name}.${isa} PROPERTIES TIMEOUT 1200 SKIP_RETURN_CODE 77)
  endforeach()
  if(kernel_test)
    add_test(NAME ${name}.kernel
             COMMAND bash ${nested_ctest} ${CMAKE_CTEST_COMMAND} --test-dir ${dir}
                     -R "^linux-kernel" --output-on-failure --no-tests=error)
    set_tests_properties(${name}.kernel PROPERTIES TIMEOUT 1200 SKIP_RETURN_CODE 77)
  endif()
endforeach()
