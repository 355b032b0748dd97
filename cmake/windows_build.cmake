# The Windows .exe cross-built from this source with Debian's mingw-w64
# toolchain for `arch` (i686 or x86_64), as the target `name`, in
# <build>/<dir>/usbreport.exe; that path is left in `exe_var`.
include(ExternalProject)
function(usbreport_windows_build name arch dir exe_var)
  set(exe ${CMAKE_BINARY_DIR}/${dir}/usbreport.exe)
  ExternalProject_Add(${name}
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${CMAKE_BINARY_DIR}/${dir}
    CMAKE_GENERATOR ${CMAKE_GENERATOR}
    CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-${arch}.cmake
               -DCMAKE_BUILD_TYPE=Release -DUSBREPORT_WERROR=${USBREPORT_WERROR}
               -DUSBREPORT_REPRODUCIBLE=${USBREPORT_REPRODUCIBLE}
    BUILD_ALWAYS TRUE
    BUILD_BYPRODUCTS ${exe}
    INSTALL_COMMAND "")
  set(${exe_var} ${exe} PARENT_SCOPE)
endfunction()
